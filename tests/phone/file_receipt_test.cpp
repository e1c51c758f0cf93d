/*
 * Drives the receipt of files from a phone through real connections to a running part, then checks
 * the reply, the files on disk, the catalogue rows and the log lines. The fixture builds requests
 * as JSON, sends each on a connection of its own and compares replies byte for byte. A file
 * travels either whole in one request or as numbered chunks that gather in a transfers folder
 * until the set is complete. The tests share one catalogue, one part and one device token per run
 * of the fixture, and a home folder that serves as volume 2.
 */
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>

#include <atomic>
#include <thread>
#include <utime.h>

#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/file_contents.h"
#include "kit/manual_clock.h"
#include "kit/peak_memory.h"
#include "phone/file_receipt.h"
#include "phone/phone_connection.h"
#include "phone/phone_destinations.h"
#include "phone_fixture.h"
#include "platform/free_space.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;

// Repeatable bytes for a size and seed: the same pair gives the same content, so a test can
// rebuild what it sent, and another seed gives other content of the same length. A size of 0 gives
// an empty array.
QByteArray pattern(qint64 size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(((i + 1) * 2654435761u + quint32(seed) * 40503u) >> 11);
    // Never four zero bytes at the start: that is a corrupt header.
    if (size > 0)
        out[0] = char(0xff);
    return out;
}

// Ten in the morning UTC, so the calendar year is the same in whatever zone the tests run. The
// value has no fraction of a second, which lets it be compared exactly with a file's modification
// time.
qint64 utcMs(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch();
}

// Bytes made piece by piece, so neither side of a big transfer holds them whole.
struct StreamedBytes {
    // The full length in bytes. It must be at least kFingerprintHalf, or fingerprint() would ask
    // for a block at a negative offset.
    qint64 total;
    static constexpr qint64 kBlock = 3 * 1024 * 1024; // a multiple of 3: Base64 without padding between blocks
    // Each byte depends on its absolute offset alone, so the content is the same however it is
    // cut: block(0, 6) equals block(0, 3) followed by block(3, 3). Sender, fingerprint and digest
    // can therefore use different cuts.
    QByteArray block(qint64 offset, qint64 size) const
    {
        QByteArray out(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            out[i] = char(((offset + i) * 2654435761u) >> 13);
        // The forced first byte belongs to offset 0 of the file, not to the start of each block;
        // setting it elsewhere would make the content depend on the cut.
        if (offset == 0 && size > 0)
            out[0] = char(0xff);
        return out;
    }
    // Samples the first and last kFingerprintHalf bytes together with the total length, so the id
    // is known without producing the middle of the file.
    QString fingerprint() const
    {
        return fingerprintOfSample(
            block(0, kFingerprintHalf) + block(total - kFingerprintHalf, kFingerprintHalf), total);
    }
    QByteArray sha256() const
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The last step is cut to what remains: 100 MiB is 33 blocks of 3 MiB and a final one of 1
        // MiB.
        for (qint64 at = 0; at < total; at += kBlock)
            hash.addData(block(at, qMin(kBlock, total - at)));
        return hash.result();
    }
};

class FileReceiptTest : public PhoneTest {
protected:
    // The order matters: the catalogue exists before the part is made, and the listeners run
    // before a test asks for the transfer port. The token is issued here because command() puts it
    // in each request.
    void SetUp() override
    {
        PhoneTest::SetUp();
        phoneHost.catalogue = std::make_shared<CatalogueDatabase>();
        part = makePart();
        runTask(part->startListeners());
        token = part->issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
        // An unplugged backup disk registered first, whose root would match every path,
        // then the home folder's volume.
        sql(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, serial_number, is_backup) VALUES "
                           "(1, 'Backup', '/', '/', 'BK1', 1), (2, 'Home', '', ?, NULL, 0)"),
            sqlArgs(home.path()));
        // Only the home volume has a root here, so the backup disk counts as unplugged although
        // the catalogue has a row for it.
        phoneHost.roots = {{2, home.path()}};
    }
    void TearDown() override
    {
        // A test's probe may capture that test's local variables, which are gone by now, so it is
        // removed before anything else runs. Transfers are then finished before the part goes, and
        // the part goes before the catalogue it works on is closed.
        setFreeSpaceProbe({});
        finishTransfers(part.get());
        part.reset();
        runTask(closeCatalogueDatabase(*phoneHost.catalogue));
        PhoneTest::TearDown();
    }

    void sql(const QString &statement, SqlArgs args = {})
    {
        runTask(executeSql(*phoneHost.catalogue, statement, std::move(args)));
    }
    std::vector<ResultRow> rows(const QString &select)
    {
        return runTask(selectRows(customSelect(*phoneHost.catalogue, select)));
    }
    // The select must return at least one row and name its number n, as in SELECT COUNT(*) AS n.
    qint64 count(const QString &select) { return readColumn<qint64>(rows(select).front(), u"n"); }

    // The expected place of a file made by describe(): folder Camera, and the year of its capture
    // time, 14 May 2021. Changing the date or folder there means changing this path too.
    QString camera2021(const QString &name) const
    {
        return home.path() + QStringLiteral("/Pictures/DCIM/Camera/2021/") + name;
    }

    // An honest description: id and size come from the bytes themselves. Tests of false claims
    // overwrite single fields afterwards, so each refusal can be traced to the one field changed.
    static Json describe(const QString &name, const QByteArray &bytes, const char *folder = "Camera")
    {
        return Json{{"name", name.toStdString()}, {"id", bytesFingerprint(bytes).toStdString()}, {"size", bytes.size()},
            {"folder", folder}, {"mediaType", 0}, {"created_at", utcMs(2021, 5, 14)}};
    }
    Json command(const char *name, const Json &file) const
    {
        return Json{{"command", name}, {"device_id", "phone-1"}, {"token", token.toStdString()}, {"file", file}};
    }
    Json wholeRequest(const Json &file, const QByteArray &bytes) const
    {
        Json request = command("send_file", file);
        request["bytes"] = bytes.toBase64().toStdString();
        return request;
    }
    // Indexes count from 0, so the last chunk of three is 2. Neither number is checked here, which
    // lets the tests send indexes out of range.
    Json chunkRequest(const Json &file, qint64 index, qint64 total, const QByteArray &bytes) const
    {
        Json request = command("send_file_chunk", file);
        request["chunk_index"] = index;
        request["total_chunks"] = total;
        request["bytes"] = bytes.toBase64().toStdString();
        return request;
    }

    // One request on its own connection; the server's answer up to its end.
    QByteArray send(const Json &request, bool readReply = true)
    {
        // The request is turned into text before the other thread starts, so that thread works on
        // finished bytes only.
        const QByteArray text = QByteArray::fromStdString(request.dump());
        return besideLoop([&] {
            KitConnection c(part->server().transferPort(), KitTls::Any);
            // A failed connection gets a text of its own, because an empty answer is what several
            // tests expect when the server closes without replying.
            if (!c.ok())
                return QByteArray("no connection");
            c.write(text);
            c.endSending();
            // With readReply false the connection is dropped unread, which plays a phone that
            // leaves before its answer.
            return readReply ? c.readToEnd(30'000) : QByteArray();
        });
    }
    // Several requests at once, each on its own connection.
    QList<QByteArray> sendTogether(const QList<Json> &requests)
    {
        // Sized before the threads start, so each one fills its own place. Replies thus stand in
        // the order of the requests, whichever finishes first.
        QList<QByteArray> replies(requests.size());
        std::atomic<int> done = 0;
        std::vector<std::thread> phones;
        for (qsizetype i = 0; i < requests.size(); ++i) {
            const QByteArray text = QByteArray::fromStdString(requests.at(i).dump());
            // The index and text are copied into the thread, since both change or end with the
            // loop turn; the rest is shared by reference and outlives the threads, which are
            // joined below.
            phones.emplace_back([&, i, text] {
                KitConnection c(part->server().transferPort(), KitTls::Any);
                c.write(text);
                c.endSending();
                replies[i] = c.readToEnd(30'000);
                ++done;
            });
        }
        // Joining straight away would block this thread while the phones wait for answers; it
        // spins until all have finished and joins afterwards. The limit is twice the one each
        // phone has for reading, so slow phones give up first.
        spinUntil([&] { return done.load() == int(phones.size()); }, 60'000);
        for (std::thread &phone : phones)
            phone.join();
        return replies;
    }
    QByteArray sendWhole(const Json &file, const QByteArray &bytes) { return send(wholeRequest(file, bytes)); }
    QByteArray sendChunk(const Json &file, qint64 index, qint64 total, const QByteArray &bytes)
    {
        return send(chunkRequest(file, index, total, bytes));
    }
    // The index the server wants next, or -1 when the reply is not an object holding next_chunk.
    // The -1 keeps a missing answer apart from 0, which means starting from the first chunk.
    qint64 checkChunks(const Json &file, qint64 total, qint64 chunkSize)
    {
        Json request = command("check_chunks", file);
        request["total_chunks"] = total;
        request["chunk_size"] = chunkSize;
        const QByteArray reply = send(request);
        // The last argument turns exceptions off: an empty or broken reply becomes a discarded
        // value, which is_object() refuses.
        const Json parsed = Json::parse(reply.toStdString(), nullptr, false);
        return parsed.is_object() && parsed.contains("next_chunk") ? parsed["next_chunk"].get<qint64>() : -1;
    }

    static QByteArray ok() { return R"({"status":"ok"})"; }
    static QByteArray okChunk(qint64 index)
    {
        // The ordered JSON type keeps keys as written here, which the byte comparison of replies
        // relies on: status, then chunk, then reason.
        return QByteArray::fromStdString(Json{{"status", "ok"}, {"chunk", index}}.dump());
    }
    static QByteArray error(const char *reason)
    {
        return QByteArray::fromStdString(Json{{"status", "error"}, {"reason", reason}}.dump());
    }
    static QByteArray errorChunk(qint64 index, const char *reason)
    {
        return QByteArray::fromStdString(Json{{"status", "error"}, {"chunk", index}, {"reason", reason}}.dump());
    }

    // Everything below HOME's media folders and the transfers folder, by relative path.
    QStringList filesUnder(const QString &folder) const
    {
        QStringList out;
        // Hidden files are included because a leftover temporary file may have a name starting
        // with a dot; without the flag, a check for an empty folder could pass over it.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(folder).relativeFilePath(it.next());
        // The iterator promises no order, so the list is sorted before tests compare it with fixed
        // lists.
        out.sort();
        return out;
    }
    QStringList received() const { return filesUnder(home.path() + QStringLiteral("/Pictures")); }
    QStringList transfers() const { return filesUnder(part->transfersFolder()); }

    // The whole digests recorded for the computer's copies.
    QStringList computerCopyDigests()
    {
        QStringList out;
        for (const ResultRow &row : rows(QStringLiteral("SELECT d.digest FROM copy_digests d JOIN copies c ON "
                                                        "c.id = d.copy_id WHERE c.device_id = 'pc_local' ORDER BY c.id")))
            out << readColumn<QString>(row, u"digest");
        return out;
    }
    static QString sha256Hex(const QByteArray &bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    // One line per copy in the order of insertion: first eight characters of the hash, device,
    // path, status, volume. A missing volume reads as -1, and an empty path leaves two spaces in a
    // row, as in "phone-1  1 -1".
    QStringList copyRows()
    {
        QStringList out;
        for (const ResultRow &row : rows(QStringLiteral("SELECT f.hash, c.device_id, c.path, c.status, c.volume_id "
                                                        "FROM copies c JOIN files f ON f.id = c.file_id "
                                                        "ORDER BY c.id"))) {
            out << QStringLiteral("%1 %2 %3 %4 %5")
                       .arg(readColumn<QString>(row, u"hash").left(8), readColumn<QString>(row, u"device_id"),
                           readColumn<QString>(row, u"path"))
                       .arg(readColumn<qint64>(row, u"status"))
                       .arg(readOptionalColumn<qint64>(row, u"volume_id").value_or(-1));
        }
        return out;
    }

    ManualClock clock;
    std::unique_ptr<PhonePart> part;
    QString token;
};

} // namespace

// A matching photo sent whole lands in the camera folder of its year with the phone's
// time, and both copies are recorded: the computer's relative to the home volume.
TEST_F(FileReceiptTest, WholeFileIsStoredAndRecorded)
{
    const QByteArray bytes = pattern(200'000, 1);
    const QString id = bytesFingerprint(bytes);
    EXPECT_EQ(sendWhole(describe(QStringLiteral("a.jpg"), bytes), bytes), ok());
    const QString destination = camera2021(QStringLiteral("a.jpg"));
    EXPECT_EQ(fileBytes(destination), bytes);
    // The modification time is the capture time the phone announced, not the moment of arrival.
    EXPECT_EQ(QFileInfo(destination).lastModified().toMSecsSinceEpoch(), utcMs(2021, 5, 14));
    const std::vector<ResultRow> files
        = rows(QStringLiteral("SELECT hash, name, size, media_type, created_at FROM files"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readColumn<QString>(files[0], u"hash"), id);
    EXPECT_EQ(readColumn<qint64>(files[0], u"size"), 200'000);
    EXPECT_EQ(readColumn<qint64>(files[0], u"created_at"), utcMs(2021, 5, 14));
    // The computer's row comes first. Its path is relative to volume 2, not to the backup disk
    // whose root / would match as well; the phone's path is its folder and name, with no volume.
    EXPECT_EQ(copyRows(),
        (QStringList{id.left(8) + QStringLiteral(" pc_local Pictures/DCIM/Camera/2021/a.jpg 1 2"),
            id.left(8) + QStringLiteral(" phone-1 /Camera/a.jpg 1 -1")}));
    // Equality with the test's clock shows that the upload time was taken from that clock.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE device_id = 'phone-1' AND uploaded_at = ")
                  + QString::number(clock.epochMs())),
        1);
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Inserito: ")),
        QStringList{QStringLiteral("Inserito: a.jpg hash=") + id.left(8)});
    // The reply alone does not promise that these notices to the host have already come, so they
    // are waited for.
    EXPECT_TRUE(spinUntil(
        [&] { return phoneHost.pinRefreshes == 1 && phoneHost.storedFiles == 1 && !phoneHost.pinned.isEmpty(); }));
    EXPECT_EQ(phoneHost.pinned, (QList<QPair<QString, qint64>>{{destination, 2}}));
    EXPECT_TRUE(transfers().isEmpty());
    EXPECT_EQ(computerCopyDigests(), QStringList{sha256Hex(bytes)});

    // Without a volume holding the folder the computer's copy keeps its absolute path.
    phoneHost.roots.clear();
    // A new content is needed: the first photo is already recorded and would not test how a fresh
    // file is stored.
    const QByteArray other = pattern(5000, 2);
    EXPECT_EQ(sendWhole(describe(QStringLiteral("b.jpg"), other), other), ok());
    // The first photo took rows 0 and 1, so row 2 is the computer's copy of this one. The volume
    // reads -1 because no root covers the folder.
    EXPECT_EQ(copyRows().mid(2, 1),
        QStringList{bytesFingerprint(other).left(8) + QStringLiteral(" pc_local ") + camera2021(QStringLiteral("b.jpg"))
            + QStringLiteral(" 1 -1")});
}

// 100 MiB sent whole arrive byte-exact without the process holding them.
TEST_F(FileReceiptTest, LargeWholeFileIsStreamed)
{
    // At 100 MiB the content is well above the 64 MiB of growth allowed below, and its Base64 text
    // is a third larger still, so holding either whole would fail the test.
    const StreamedBytes source{100LL * 1024 * 1024};
    Json file = {{"name", "big.mov"}, {"id", source.fingerprint().toStdString()}, {"size", source.total},
        {"folder", "Camera"}, {"mediaType", 1}, {"created_at", utcMs(2021, 5, 14)}};
    QByteArray head = QByteArray::fromStdString(command("send_file", file).dump());
    // The closing brace is cut off so that a bytes member can be opened at the end and filled
    // piece by piece; the phone thread closes both the text and the object.
    head.chop(1);
    head += R"(,"bytes":")";
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine, so the figure means nothing there.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing 5 to this file sets the peak resident size back to the present one. Where
    // that is not permitted, an earlier peak could hide the growth, so the memory check is left
    // out.
    const bool peakReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
    clearRefs.close();
    const qint64 before = peakResidentBytes();
#endif
    std::atomic<bool> done = false;
    QByteArray reply;
    std::thread phone([&] {
        KitConnection c(part->server().transferPort(), KitTls::Any);
        c.write(head);
        // The sending side lives in the same process and counts in the measured peak, so it too
        // keeps just one block and its 4 MiB of Base64 at a time. Only the last block may end in
        // padding, as its 1 MiB is no multiple of 3.
        for (qint64 at = 0; at < source.total; at += StreamedBytes::kBlock)
            c.write(source.block(at, qMin(StreamedBytes::kBlock, source.total - at)).toBase64());
        c.write("\"}");
        c.endSending();
        reply = c.readToEnd(240'000);
        done = true;
    });
    // This limit lies above the 240'000 given to the phone's read, so a stuck transfer ends in the
    // thread first and the join below can return.
    spinUntil([&] { return done.load(); }, 250'000);
    phone.join();
#if !defined(__SANITIZE_ADDRESS__)
    if (peakReset && before > 0)
        EXPECT_LT(peakResidentBytes() - before, 64LL * 1024 * 1024);
#endif
    EXPECT_EQ(reply, ok());
    EXPECT_EQ(sha256Of(camera2021(QStringLiteral("big.mov"))), source.sha256());
    EXPECT_TRUE(transfers().isEmpty());
}

// Bytes that do not carry the announced fingerprint leave nothing behind.
TEST_F(FileReceiptTest, MismatchLeavesNothing)
{
    const QByteArray bytes = pattern(3000, 1);
    Json file = describe(QStringLiteral("a.jpg"), bytes);
    // The id is well formed and belongs to other bytes of the same length, so neither the id check
    // nor the size can refuse the file; only the content can.
    file["id"] = bytesFingerprint(pattern(3000, 2)).toStdString();
    EXPECT_EQ(sendWhole(file, bytes), error("hash_mismatch"));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("CORVANTA ⚠️ HASH MISMATCH a.jpg atteso=")).size(), 1);
    EXPECT_TRUE(received().isEmpty());
    EXPECT_TRUE(transfers().isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 0);
}

// A resend is not written while the computer's copy is there; a namesake with other
// bytes is not taken for it; a deleted copy is marked missing and the file comes again.
TEST_F(FileReceiptTest, ResendAndNamesakes)
{
    const QByteArray bytes = pattern(4000, 1);
    const QString id = bytesFingerprint(bytes);
    const Json file = describe(QStringLiteral("a.jpg"), bytes);
    ASSERT_EQ(sendWhole(file, bytes), ok());

    // Present on the home volume: nothing written, the phone's copy with an empty path.
    const QStringList before = received();
    // The reply is the same ok as for a stored file: the phone learns that the photo is safely
    // there, not that nothing was written.
    EXPECT_EQ(sendWhole(file, bytes), ok());
    EXPECT_EQ(received(), before);
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("File già presente")).size(), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE device_id = 'phone-1' AND path = ''")), 1);

    // A row of the same name and size holding other bytes keeps its hash and copy.
    const QByteArray otherBytes = pattern(4000, 7);
    // The name and the size of 4000 match the photo sent below, while the hash does not, so a
    // match by name and size alone would wrongly take this row for it.
    sql(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (50, 'namesake', 'n.jpg', 4000)"));
    sql(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                       "(50, 'pc_local', 'Pictures/old/n.jpg', 1, 2)"));
    home.writeFile(QStringLiteral("Pictures/old/n.jpg"), otherBytes);
    const QByteArray namesakeBytes = pattern(4000, 8);
    EXPECT_EQ(sendWhole(describe(QStringLiteral("n.jpg"), namesakeBytes), namesakeBytes), ok());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE id = 50 AND hash = 'namesake'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE file_id = 50 AND status = 1")), 1);
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("n.jpg"))), namesakeBytes);

    // Deleted from disk: its copy goes to status 2, an unplugged backup's and the phone's
    // stay, and the file is written again.
    sql(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT id, 'pc_local', "
                       "'Corvanta Backup/a.jpg', 0, 1 FROM files WHERE hash = ?"),
        sqlArgs(id));
    // This path never held a file. Volume 2 is plugged in, so its absence can be established and
    // the row goes to status 2, unlike the backup's row, whose volume has no root.
    sql(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT id, 'pc_local', "
                       "'Pictures/elsewhere/a.jpg', 1, 2 FROM files WHERE hash = ?"),
        sqlArgs(id));
    QFile::remove(camera2021(QStringLiteral("a.jpg")));
    EXPECT_EQ(sendWhole(file, bytes), ok());
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("a.jpg"))), bytes);
    const QString first8 = id.left(8);
    // Five rows, not more: writing the photo again brings the first row back to status 1 at its
    // old path, and the phone's existing row serves for the third send.
    EXPECT_EQ(copyRows().filter(first8),
        (QStringList{first8 + QStringLiteral(" pc_local Pictures/DCIM/Camera/2021/a.jpg 1 2"),
            first8 + QStringLiteral(" phone-1 /Camera/a.jpg 1 -1"), first8 + QStringLiteral(" phone-1  1 -1"),
            first8 + QStringLiteral(" pc_local Corvanta Backup/a.jpg 0 1"),
            first8 + QStringLiteral(" pc_local Pictures/elsewhere/a.jpg 2 2")}));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("CORVANTA: file in DB ma assente su disco (a.jpg)")).size(), 1);
}

// Chunks in any order are kept until the set is whole, then assembled once; the
// resume question reads only the chunks kept.
TEST_F(FileReceiptTest, ChunkedTransfers)
{
    // 2990 bytes in chunks of 1000 give lengths of 1000, 1000 and 990, so the last chunk is
    // shorter than the others.
    const QByteArray bytes = pattern(3 * 1000 - 10, 3);
    const Json file = describe(QStringLiteral("v.mp4"), bytes);
    const auto chunk = [&](qint64 i) { return bytes.mid(i * 1000, 1000); };

    EXPECT_EQ(checkChunks(file, 3, 1000), 0);
    EXPECT_EQ(sendChunk(file, 0, 3, chunk(0)), okChunk(0));
    EXPECT_EQ(sendChunk(file, 2, 3, chunk(2)), okChunk(2));
    // Chunk 2 is already kept, but the answer is the first gap, 1, rather than the number of
    // chunks held.
    EXPECT_EQ(checkChunks(file, 3, 1000), 1);
    EXPECT_TRUE(received().isEmpty());
    EXPECT_EQ(sendChunk(file, 1, 3, chunk(1)), okChunk(1));
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("v.mp4"))), bytes);
    EXPECT_TRUE(transfers().isEmpty());
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Completato: v.mp4")).size(), 1);
    EXPECT_EQ(computerCopyDigests(), QStringList{sha256Hex(bytes)});
    // The file is stored, yet the answer is 0 again: the chunks went with the assembly, and the
    // question does not look at finished files.
    EXPECT_EQ(checkChunks(file, 3, 1000), 0);

    // The resume point, from the chunks kept alone.
    const QString id = bytesFingerprint(bytes);
    // The expected value is the first chunk that is missing or not of its exact length. The last
    // one must hold 2990 - 2 * 1000 = 990 bytes, so 991 is as wrong as 989. A complete set gives
    // the total, 3.
    const struct {
        const char *name;
        QList<qint64> lengths; // -1: missing
        qint64 expected;
    } kept[] = {
        {"0 and 1 full, 2 missing", {1000, 1000, -1}, 2},
        {"1 a byte short", {1000, 999, 990}, 1},
        {"all present", {1000, 1000, 990}, 3},
        {"last a byte long", {1000, 1000, 991}, 2},
    };
    for (const auto &row : kept) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty folder; a chunk left from the row before would fill a gap
        // marked -1.
        QDir(chunkFolderPath(part->transfersFolder(), id)).removeRecursively();
        QDir().mkpath(chunkFolderPath(part->transfersFolder(), id));
        for (qint64 i = 0; i < row.lengths.size(); ++i) {
            if (row.lengths[i] < 0)
                continue;
            QFile chunkFile(chunkFilePath(part->transfersFolder(), id, i));
            ASSERT_TRUE(chunkFile.open(QIODevice::WriteOnly));
            // The filler does not match the announced id, so a right answer here depends on
            // lengths alone.
            chunkFile.write(QByteArray(row.lengths[i], 'x'));
        }
        EXPECT_EQ(checkChunks(file, 3, 1000), row.expected);
    }
    QDir(chunkFolderPath(part->transfersFolder(), id)).removeRecursively();

    // A chunk one byte short: the assembled bytes miss the fingerprint and go.
    const QByteArray third = pattern(2000, 5);
    const Json thirdFile = describe(QStringLiteral("x.mp4"), third);
    EXPECT_EQ(sendChunk(thirdFile, 0, 2, third.left(1000)), okChunk(0));
    // The set is complete by count, so assembly runs on 1999 bytes and the mismatch shows only
    // then. The error carries the index of the chunk that set off the assembly.
    EXPECT_EQ(sendChunk(thirdFile, 1, 2, third.mid(1000, 999)), errorChunk(1, "hash_mismatch"));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[chunk] CORROTTO dopo assemblaggio")).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(camera2021(QStringLiteral("x.mp4"))));
    EXPECT_TRUE(transfers().isEmpty());

    // Both last chunks at once: one assembly, both answered ok.
    const QByteArray second = pattern(3000, 4);
    const Json secondFile = describe(QStringLiteral("w.mp4"), second);
    EXPECT_EQ(sendChunk(secondFile, 0, 3, second.left(1000)), okChunk(0));
    // With chunk 0 in place, each of these two may find the set complete once both are written, so
    // both could try to assemble.
    const QList<QByteArray> replies = sendTogether(
        {chunkRequest(secondFile, 1, 3, second.mid(1000, 1000)), chunkRequest(secondFile, 2, 3, second.mid(2000))});
    EXPECT_EQ(replies, (QList<QByteArray>{okChunk(1), okChunk(2)}));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[chunk] Tutti 3 chunk presenti — assemblo: w.mp4")).size(), 1);
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("w.mp4"))), second);
    EXPECT_TRUE(transfers().isEmpty());

    // Three bytes, or four zero bytes, are a corrupt header; nothing is kept.
    for (const QByteArray &corrupt : {QByteArray("abc"), QByteArray(4, '\0') + "rest"}) {
        SCOPED_TRACE(corrupt.size());
        // The id is computed from the corrupt bytes themselves, so the fingerprint matches and the
        // header check is what refuses the file.
        const Json bad = describe(QStringLiteral("c.jpg"), corrupt);
        // The cut after two bytes splits the four zero bytes between the chunks: neither piece
        // shows the corrupt header alone, and the first is accepted.
        EXPECT_EQ(sendChunk(bad, 0, 2, corrupt.left(2)), okChunk(0));
        EXPECT_EQ(sendChunk(bad, 1, 2, corrupt.mid(2)), errorChunk(1, "corrupt_header"));
        EXPECT_FALSE(QFileInfo::exists(camera2021(QStringLiteral("c.jpg"))));
        EXPECT_TRUE(transfers().isEmpty());
    }
}

// A last chunk the phone sends again, at once or after the file was accepted, leaves
// nothing in the transfers folder.
TEST_F(FileReceiptTest, RepeatedLastChunkLeavesNothing)
{
    const QByteArray bytes = pattern(2000, 6);
    const Json file = describe(QStringLiteral("r.mp4"), bytes);
    EXPECT_EQ(sendChunk(file, 0, 2, bytes.left(1000)), okChunk(0));
    // The same chunk twice, not two different ones: whichever comes second may find the set being
    // assembled or already gone, and must still be answered ok.
    const QList<QByteArray> replies
        = sendTogether({chunkRequest(file, 1, 2, bytes.mid(1000)), chunkRequest(file, 1, 2, bytes.mid(1000))});
    EXPECT_EQ(replies, (QList<QByteArray>{okChunk(1), okChunk(1)}));
    EXPECT_TRUE(transfers().isEmpty()) << transfers().join(u' ').toStdString();
    // Chunk 0 has gone with the finished file, so this chunk could never complete a set; kept, it
    // would lie in the transfers folder for good.
    EXPECT_EQ(sendChunk(file, 1, 2, bytes.mid(1000)), okChunk(1));
    EXPECT_TRUE(transfers().isEmpty()) << transfers().join(u' ').toStdString();
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("r.mp4"))), bytes);
}

// What a phone claims is checked or kept harmless: the catalogue holds the size of the
// bytes that came, a capture time that is no number gets the error reply, and a name
// holding a line break cannot write a log line of its own.
TEST_F(FileReceiptTest, ClaimsAreCheckedOrKeptHarmless)
{
    const QByteArray whole = pattern(1000, 7);
    Json claimed = describe(QStringLiteral("s.jpg"), whole);
    // A false size with a true id is no reason for refusal: the reply is ok and the row holds
    // 1000, the bytes counted on arrival.
    claimed["size"] = 123456;
    EXPECT_EQ(sendWhole(claimed, whole), ok());
    const QByteArray chunked = pattern(2000, 8);
    Json claimedChunks = describe(QStringLiteral("t.mp4"), chunked);
    // The claim of 5 bytes is less than one chunk, yet it must neither cut the file short nor stop
    // the assembly.
    claimedChunks["size"] = 5;
    EXPECT_EQ(sendChunk(claimedChunks, 0, 2, chunked.left(1000)), okChunk(0));
    EXPECT_EQ(sendChunk(claimedChunks, 1, 2, chunked.mid(1000)), okChunk(1));
    QStringList sizes;
    for (const ResultRow &row : rows(QStringLiteral("SELECT name, size FROM files ORDER BY name")))
        sizes << readColumn<QString>(row, u"name") + QLatin1Char(' ') + QString::number(readColumn<qint64>(row, u"size"));
    EXPECT_EQ(sizes, (QStringList{QStringLiteral("s.jpg 1000"), QStringLiteral("t.mp4 2000")}));

    const QByteArray timed = pattern(1000, 9);
    Json textTime = describe(QStringLiteral("u.jpg"), timed);
    textTime["created_at"] = "2021-05-14";
    EXPECT_EQ(sendWhole(textTime, timed), error("db_error: \"created_at\" is not a number"));
    // The bad time is reported with the first chunk, before the phone spends effort on the rest.
    EXPECT_EQ(sendChunk(textTime, 0, 2, timed.left(500)), errorChunk(0, "db_error: \"created_at\" is not a number"));

    const QByteArray named = pattern(1000, 10);
    const QString forged = QStringLiteral("v.jpg\n2026-01-01 00:00:00  [Fake] riga inventata\r");
    EXPECT_EQ(sendWhole(describe(forged, named), named), ok());
    EXPECT_TRUE(logLinesStartingWith(QStringLiteral("[Fake]")).isEmpty());
    // The name's second line stays indented under its entry; the carriage return is escaped.
    const QStringList all = logLines();
    const qsizetype at = all.indexOf(QStringLiteral("Inserito: v.jpg"));
    ASSERT_GE(at, 0);
    EXPECT_TRUE(all.value(at + 1).startsWith(QStringLiteral("  2026-01-01 00:00:00  [Fake] riga inventata\\r hash=")))
        << all.value(at + 1).toStdString();
}

// The session timer stops once the expected number of files has an outcome; a refused
// whole file counts.
TEST_F(FileReceiptTest, SessionEndsAtTheExpectedCount)
{
    // Two outcomes are expected, and both sends below count towards them: one refused, one stored.
    part->startPhoneTransferTracking(2);
    ASSERT_TRUE(part->phoneSessionTimerActive());
    const QByteArray bytes = pattern(100, 1);
    Json refused = describe(QStringLiteral("a.jpg"), bytes);
    refused["id"] = bytesFingerprint(pattern(100, 2)).toStdString();
    EXPECT_EQ(sendWhole(refused, bytes), error("hash_mismatch"));
    EXPECT_EQ(part->phoneReceivedCount(), 1);
    // One of two files has its outcome, so the session must still be open here.
    EXPECT_TRUE(part->phoneSessionTimerActive());
    EXPECT_EQ(sendWhole(describe(QStringLiteral("a.jpg"), bytes), bytes), ok());
    EXPECT_EQ(part->phoneReceivedCount(), 2);
    EXPECT_FALSE(part->phoneSessionTimerActive());
}

// Other bytes never lose their name: the received file takes the next free number.
TEST_F(FileReceiptTest, TakenNamesAreNumbered)
{
    const QString existing = home.writeFile(QStringLiteral("Pictures/DCIM/Camera/2021/a.jpg"), "someone else's");
    const QByteArray bytes = pattern(2000, 1);
    EXPECT_EQ(sendWhole(describe(QStringLiteral("a.jpg"), bytes), bytes), ok());
    EXPECT_EQ(fileBytes(existing), "someone else's");
    // Numbering starts at 2, since the file already there counts as the first.
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("a (2).jpg"))), bytes);
    EXPECT_EQ(
        count(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE path = 'Pictures/DCIM/Camera/2021/a (2).jpg'")),
        1);

    // Two different files of one name at once.
    const QByteArray one = pattern(1500, 2);
    const QByteArray two = pattern(1500, 3);
    // Which of the two gets the plain name depends on timing, so the contents are compared below
    // as a set. If one had overwritten the other, the set would lack it.
    const QList<QByteArray> replies = sendTogether({wholeRequest(describe(QStringLiteral("b.jpg"), one), one),
        wholeRequest(describe(QStringLiteral("b.jpg"), two), two)});
    EXPECT_EQ(replies, (QList<QByteArray>{ok(), ok()}));
    const QSet<QByteArray> stored
        = {fileBytes(camera2021(QStringLiteral("b.jpg"))), fileBytes(camera2021(QStringLiteral("b (2).jpg")))};
    EXPECT_EQ(stored, (QSet<QByteArray>{one, two}));

    // A name of 255 bytes gets a numbered name that still fits.
    const QString longName = QString(251, QLatin1Char('l')) + QStringLiteral(".jpg");
    // The name is 251 + 4 = 255 bytes, the usual limit for one name on Linux. Adding " (2)" would
    // make 259, so the part before the extension has to give way.
    home.writeFile(QStringLiteral("Pictures/DCIM/Camera/2021/") + longName, "taken");
    const QByteArray third = pattern(700, 4);
    EXPECT_EQ(sendWhole(describe(longName, third), third), ok());
    EXPECT_EQ(fileBytes(camera2021(numberedName(longName, 2))), third);
}

// Files of a messaging app are answered ok and never written, whole or in chunks; an
// id left in the skip set by an early last chunk never skips a later transfer.
TEST_F(FileReceiptTest, MessagingAppFilesAreSkipped)
{
    const QByteArray bytes = pattern(2000, 1);
    // The folder is what marks these files as belonging to the messaging app; name, id and size
    // are like those of a file that is stored.
    const Json file = describe(QStringLiteral("w.jpg"), bytes, "WhatsApp Images");
    EXPECT_EQ(sendWhole(file, bytes), ok());
    EXPECT_EQ(sendChunk(file, 0, 2, bytes.left(1000)), okChunk(0));
    // Chunk 0 puts the id in the skip set, so that later chunks are answered ok without being
    // kept, and the last chunk takes it out again.
    EXPECT_TRUE(part->skippedChunkIds().contains(bytesFingerprint(bytes)));
    EXPECT_EQ(sendChunk(file, 1, 2, bytes.mid(1000)), okChunk(1));
    EXPECT_TRUE(part->skippedChunkIds().isEmpty());
    EXPECT_TRUE(filesUnder(home.path()).filter(QStringLiteral("w.jpg")).isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 0);

    // Already on disk: skipped; the last chunk arrives before chunk 0 of the next try,
    // and the copy has gone meanwhile.
    const QByteArray photo = pattern(2000, 2);
    const Json photoFile = describe(QStringLiteral("p.jpg"), photo);
    ASSERT_EQ(sendWhole(photoFile, photo), ok());
    EXPECT_EQ(sendChunk(photoFile, 1, 2, photo.mid(1000)), okChunk(1)); // before chunk 0: kept
    EXPECT_EQ(sendChunk(photoFile, 0, 2, photo.left(1000)), okChunk(0)); // on disk: skipped
    // The last chunk has already come, so nothing is left in this try to clear the id, and it
    // stays behind for the next one.
    EXPECT_TRUE(part->skippedChunkIds().contains(bytesFingerprint(photo)));
    QFile::remove(camera2021(QStringLiteral("p.jpg")));
    // With the copy gone, chunk 0 decides afresh. It must drop the old id and be stored; together
    // with the chunk 1 kept earlier it completes the set and the photo is written.
    EXPECT_EQ(sendChunk(photoFile, 0, 2, photo.left(1000)), okChunk(0));
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("p.jpg"))), photo);
    EXPECT_TRUE(part->skippedChunkIds().isEmpty());
}

// Unusable names, albums and ids are refused with the given replies and write
// nothing; malformed commands get no reply at all.
TEST_F(FileReceiptTest, BadInputIsRefused)
{
    const QByteArray bytes = pattern(1000, 1);
    // The zero character is added as a QChar because a plain literal would leave it easy to lose;
    // JSON carries it as an escape, so it does reach the server.
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    // The first rows pair a good name with a bad album, the others a bad name with an empty album,
    // so one fault is tested at a time.
    const struct {
        const char *name;
        QString fileName;
        QString album;
    } places[] = {
        {"album ..", QStringLiteral("a.jpg"), QStringLiteral("..")},
        {"album . .", QStringLiteral("a.jpg"), QStringLiteral(". .")},
        {"album ../x", QStringLiteral("a.jpg"), QStringLiteral("../x")},
        {"album /tmp/x", QStringLiteral("a.jpg"), QStringLiteral("/tmp/x")},
        {"album x/", QStringLiteral("a.jpg"), QStringLiteral("x/")},
        {"album with NUL", QStringLiteral("a.jpg"), nul},
        {"album segment of 256 bytes", QStringLiteral("a.jpg"), QString(256, QLatin1Char('x'))},
        {"name ..", QStringLiteral(".."), QString()},
        {"name ../x.jpg", QStringLiteral("../x.jpg"), QString()},
        {"name with NUL", nul, QString()},
        {"name of 256 bytes", QString(256, QLatin1Char('n')), QString()},
        {"our temporary name", QStringLiteral(".a.corvanta-part"), QString()},
    };
    for (const auto &row : places) {
        SCOPED_TRACE(row.name);
        Json file = describe(row.fileName, bytes);
        file["folder"] = row.album.toStdString();
        EXPECT_EQ(sendWhole(file, bytes), error("db_error: nessuna destinazione"));
        EXPECT_EQ(sendChunk(file, 0, 2, bytes.left(500)), errorChunk(0, "db_error: nessuna destinazione"));
        // The resume question has no error form here: a refused place is answered with 0, like a
        // file of which nothing is kept.
        EXPECT_EQ(checkChunks(file, 2, 500), 0);
    }
    // Three lines, one for each request of the loop: whole, chunk and resume question. The album
    // row ../x does not count, as its file name is a.jpg.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[Transfer] rifiutato (db_error: nessuna destinazione): ../x.jpg ("))
                  .size(),
        3);

    Json badId = describe(QStringLiteral("a.jpg"), bytes);
    badId["id"] = "abc";
    Json noId = describe(QStringLiteral("a.jpg"), bytes);
    noId.erase("id");
    EXPECT_EQ(sendWhole(badId, bytes), error("db_error: id non valido"));
    EXPECT_EQ(sendWhole(noId, bytes), error("db_error: id non valido"));
    EXPECT_EQ(sendChunk(badId, 0, 2, bytes.left(500)), errorChunk(0, "db_error: id non valido"));
    EXPECT_EQ(sendChunk(noId, 0, 2, bytes.left(500)), errorChunk(0, "db_error: id non valido"));
    EXPECT_EQ(checkChunks(noId, 2, 500), 0);
    EXPECT_TRUE(filesUnder(home.path()).filter(QStringLiteral("a.jpg")).isEmpty());

    const Json good = describe(QStringLiteral("a.jpg"), bytes);
    // Four chunks of half the largest qint64 come to about twice what the type holds, so
    // multiplying count and size without a check would overflow.
    Json overflowing = command("check_chunks", good);
    overflowing["total_chunks"] = 4;
    overflowing["chunk_size"] = std::numeric_limits<qint64>::max() / 2;
    const struct {
        const char *name;
        Json request;
    } malformed[] = {
        {"index past the last", chunkRequest(good, 3, 3, bytes)},
        {"negative index", chunkRequest(good, -1, 3, bytes)},
        {"index a text",
            [&] {
                Json r = chunkRequest(good, 0, 3, bytes);
                r["chunk_index"] = "0";
                return r;
            }()},
        {"no bytes", command("send_file", good)},
        {"no file",
            [&] {
                Json r = wholeRequest(good, bytes);
                r.erase("file");
                return r;
            }()},
        {"check_chunks overflowing", overflowing},
    };
    for (const auto &row : malformed) {
        SCOPED_TRACE(row.name);
        // The log grows from row to row, so the count is taken anew and each request must add
        // exactly one line.
        const qsizetype before = logLinesStartingWith(QStringLiteral("Errore TCP: ")).size();
        // An empty answer means that the connection was made and closed without a reply, since
        // send() returns a text when it cannot connect.
        EXPECT_EQ(send(row.request), QByteArray());
        EXPECT_EQ(logLinesStartingWith(QStringLiteral("Errore TCP: ")).size(), before + 1);
    }
    EXPECT_TRUE(received().isEmpty());
    EXPECT_TRUE(transfers().isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 0);
}

// Too little room: nothing is written and no reply goes out; the chunk that completed
// the set is asked for again; once room is made the file arrives.
TEST_F(FileReceiptTest, FullDiskGetsNoReply)
{
    const QString support = home.supportFolder();
    // Atomic because the probe may be called from another thread while the test changes the value.
    std::atomic<qint64> freeInHome = 1000;
    // Folders below the support folder report 2^40 bytes free, others the number set above, so
    // only writes outside it run short.
    setFreeSpaceProbe([&](const QString &folder) -> std::optional<qint64> {
        return folder.startsWith(support) ? qint64(1) << 40 : freeInHome.load();
    });
    const QByteArray bytes = pattern(3000, 1);
    const Json file = describe(QStringLiteral("a.jpg"), bytes);
    EXPECT_EQ(sendWhole(file, bytes), QByteArray());
    const QStringList lines
        = logLinesStartingWith(QStringLiteral("Errore TCP: spazio insufficiente: 3000 byte richiesti, 1000 liberi ("));
    EXPECT_EQ(lines.size(), 1);
    EXPECT_TRUE(received().isEmpty());
    EXPECT_TRUE(transfers().isEmpty());

    EXPECT_EQ(sendChunk(file, 0, 3, bytes.left(1000)), okChunk(0));
    EXPECT_EQ(sendChunk(file, 2, 3, bytes.mid(2000)), okChunk(2));
    // This chunk completes the set, but assembly needs 3000 bytes and finds 1000. Silence instead
    // of ok tells the phone that the chunk is not done.
    EXPECT_EQ(sendChunk(file, 1, 3, bytes.mid(1000, 1000)), QByteArray());
    // The chunk that got no reply is dropped while 0 and 2 stay, so the phone has one chunk to
    // send again instead of three.
    EXPECT_EQ(checkChunks(file, 3, 1000), 1);
    EXPECT_TRUE(received().isEmpty());

    freeInHome = qint64(1) << 40;
    EXPECT_EQ(sendChunk(file, 1, 3, bytes.mid(1000, 1000)), okChunk(1));
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("a.jpg"))), bytes);
    EXPECT_TRUE(transfers().isEmpty());
}

// A failure part-way leaves no final name, spool, temporary file or row; a reply the
// phone never read is harmless to resend.
TEST_F(FileReceiptTest, FailuresLeaveNoTrace)
{
    // Large enough for the spool to be written in more than one piece, which the writer below
    // needs in order to fail after a first success.
    const QByteArray bytes = pattern(3 * 1024 * 1024, 1);
    const Json file = describe(QStringLiteral("a.jpg"), bytes);
    std::atomic<int> pieces = 0;
    part->transferSocket().setSpoolWriter([&](int fd, const char *data, qint64 size) -> qint64 {
        // The count runs on across requests: the whole file fails at its second piece, and the
        // chunk sent next fails at its first.
        if (++pieces > 1) {
            errno = EIO;
            return -1;
        }
        return ::write(fd, data, size_t(size));
    });
    EXPECT_EQ(sendWhole(file, bytes), QByteArray());
    EXPECT_EQ(sendChunk(file, 0, 1, bytes), QByteArray());
    EXPECT_EQ(checkChunks(file, 1, bytes.size()), 0);
    // The writer refers to pieces, a local of this test, so it is removed once the failures are
    // done; the sends below need working writes.
    part->transferSocket().setSpoolWriter({});
    EXPECT_TRUE(filesUnder(home.path() + QStringLiteral("/Pictures")).isEmpty());
    EXPECT_TRUE(transfers().isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 0);

    // A reset midway through a chunk keeps the chunks already there.
    const QByteArray small = pattern(2000, 2);
    const Json smallFile = describe(QStringLiteral("s.jpg"), small);
    EXPECT_EQ(sendChunk(smallFile, 0, 2, small.left(1000)), okChunk(0));
    besideLoop([&] {
        KitConnection c(part->server().transferPort(), KitTls::Any);
        // Only the first 200 bytes go out. The 1000 bytes of the chunk alone are 1336 characters
        // in Base64, so the request is surely cut before its end.
        c.write(QByteArray::fromStdString(chunkRequest(smallFile, 1, 2, small.mid(1000)).dump()).left(200));
        c.reset();
    });
    // The answer 1 shows both halves: chunk 0 is still kept, and the broken chunk 1 did not count
    // as received.
    EXPECT_EQ(checkChunks(smallFile, 2, 1000), 1);

    // Closed before the reply, then resent: one file, the same rows.
    phoneHost.roots.clear();
    const QByteArray photo = pattern(5000, 3);
    const Json photoFile = describe(QStringLiteral("p.jpg"), photo);
    send(wholeRequest(photoFile, photo), false);
    // The log line shows that the file was recorded although nobody read the reply, so the rows
    // read next are those of a finished transfer.
    ASSERT_TRUE(spinUntil([&] { return !logLinesStartingWith(QStringLiteral("Inserito: p.jpg")).isEmpty(); }));
    const QStringList rowsBefore = copyRows();
    EXPECT_EQ(sendWhole(photoFile, photo), ok());
    // With no root known, the resend adds nothing at all, whereas in ResendAndNamesakes it adds a
    // phone row with an empty path.
    EXPECT_EQ(copyRows(), rowsBefore);
    EXPECT_EQ(received(), QStringList{QStringLiteral("DCIM/Camera/2021/p.jpg")});

    // A catalogue failure after the file is in place: reported, no rows, file kept.
    sql(QStringLiteral("CREATE TRIGGER no_phone_copies BEFORE INSERT ON copies WHEN NEW.device_id = 'phone-1' "
                       "BEGIN SELECT RAISE(ABORT, 'phone copies refused'); END"));
    // The trigger refuses the phone's copy only; the file's own row would be accepted, so the
    // check on files below shows that the rows stand or fall together.
    const QByteArray refused = pattern(800, 4);
    const QByteArray reply = sendWhole(describe(QStringLiteral("r.jpg"), refused), refused);
    // Only the start is fixed, since the database's own message follows it; the next check looks
    // for the trigger's text inside.
    EXPECT_TRUE(reply.startsWith(R"({"status":"error","reason":"db_error: )")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("phone copies refused"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE name = 'r.jpg'")), 0);
    EXPECT_EQ(fileBytes(camera2021(QStringLiteral("r.jpg"))), refused);
}
