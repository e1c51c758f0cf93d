#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/file_contents.h"
#include "kit/manual_clock.h"
#include "kit/peak_memory.h"
#include "phone/log_throttle.h"
#include "phone/phone_connection.h"
#include "phone_fixture.h"
#include "platform/free_space.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;

// Deterministic bytes for a request's `bytes`, made and encoded piece by piece so the
// test itself never holds the whole file.
struct ByteSource {
    qint64 total;
    QByteArray block(qint64 offset, qint64 size) const
    {
        // Through the raw pointer: a checked element access per byte made the test's own
        // bytes a good part of its cost.
        QByteArray out(size, Qt::Uninitialized);
        char *bytes = out.data();
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(((offset + i) * 2654435761u) >> 13);
        return out;
    }
    QByteArray sha256() const
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (qint64 at = 0; at < total; at += kBlock)
            hash.addData(block(at, qMin(kBlock, total - at)));
        return hash.result();
    }
    // Writes the Base64 text; false when the connection failed.
    bool writeBase64(KitConnection &c) const
    {
        for (qint64 at = 0; at < total; at += kBlock) {
            if (!c.write(block(at, qMin(kBlock, total - at)).toBase64()))
                return false;
        }
        return true;
    }
    static constexpr qint64 kBlock = 3 * 1024 * 1024; // a multiple of 3: no padding between blocks
};

constexpr int kLargeTransferLimitMs = 800'000;

int modeOf(const QString &path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

class TransferSocketTest : public PhoneTest {
protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        phoneHost.catalogue = std::make_shared<CatalogueDatabase>();
        part = makePart();
        part->transferSocket().setSpoolWriter([this](int fd, const char *data, qint64 count) -> qint64 {
            largestPiece = qMax(largestPiece.load(), count);
            return ::write(fd, data, size_t(count));
        });
        runTask(part->startListeners());
        token = part->issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
    }
    void TearDown() override
    {
        setFreeSpaceProbe({});
        finishTransfers(part.get());
        part.reset();
        runTask(closeCatalogueDatabase(*phoneHost.catalogue));
        PhoneTest::TearDown();
    }

    quint16 port() { return part->server().transferPort(); }
    QString spoolFolder() const { return home.supportFolder() + QStringLiteral("/transfers"); }
    QStringList spoolFiles() const { return QDir(spoolFolder()).entryList(QDir::Files | QDir::Hidden); }

    Json credentials(const char *command) const
    {
        return Json{{"command", command}, {"device_id", "phone-1"}, {"token", token.toStdString()}};
    }
    static QByteArray text(const Json &json) { return QByteArray::fromStdString(json.dump()); }

    // One request on its own connection; the server's answer up to its end.
    QByteArray send(const QByteArray &request, bool closeNotify = true)
    {
        return besideLoop([&] {
            KitConnection c(port(), KitTls::Any);
            if (!c.ok())
                return QByteArray("no connection");
            if (!request.isEmpty())
                c.write(request);
            c.endSending(closeNotify);
            return c.readToEnd();
        });
    }

    // A request whose `bytes` (`size` bytes) come before or after the other keys. Big
    // transfers take long under the sanitizers, the more so on a loaded machine (over
    // 300 s at a load of 45 on 8 cores), so this waits longer than besideLoop: the limit
    // only ends a hung transfer within the test's own CTest limit.
    QByteArray sendWithBytes(const ByteSource &source, const Json &keys, bool bytesFirst)
    {
        std::atomic<bool> done = false;
        QByteArray reply;
        std::thread phone([&] {
            KitConnection c(port(), KitTls::Any);
            QByteArray rest = text(keys);
            rest.chop(1); // the closing brace
            rest.remove(0, 1);
            if (bytesFirst) {
                c.write("{\"bytes\":\"");
                source.writeBase64(c);
                c.write("\"," + rest + "}");
            } else {
                c.write("{" + rest + ",\"bytes\":\"");
                source.writeBase64(c);
                c.write("\"}");
            }
            c.endSending();
            reply = c.readToEnd(kLargeTransferLimitMs);
            done = true;
        });
        spinUntil([&] { return done.load(); }, kLargeTransferLimitMs + 10'000);
        phone.join();
        return reply;
    }

    // A slot that records what it got and answers {"status":"ok","size":n}.
    void recordSlot(TransferCommand command, bool moveFile = false)
    {
        part->transferSocket().setSlot(
            command, [this, moveFile](TransferCommandRequest request) -> QCoro::Task<std::optional<Json>> {
                received = request;
                if (request.bytes) {
                    spooledSha = sha256Of(request.bytes->path);
                    spooledMode = modeOf(request.bytes->path);
                    if (moveFile) {
                        movedTo = home.supportFolder() + QStringLiteral("/moved.bin");
                        QFile::rename(request.bytes->path, movedTo);
                    }
                }
                co_return Json{{"status", "ok"}, {"size", request.bytes ? request.bytes->length : -1}};
            });
    }

    QStringList errorLines() { return logLinesStartingWith(QStringLiteral("Errore TCP: ")); }

    ManualClock clock;
    std::unique_ptr<PhonePart> part;
    QString token;
    std::atomic<qint64> largestPiece = 0;
    std::optional<TransferCommandRequest> received;
    QByteArray spooledSha;
    int spooledMode = -1;
    QString movedTo;
};

} // namespace

// Each outcome of one request, with the phone ending its side both ways: the reply
// (or none), and the log line it leaves.
TEST_F(TransferSocketTest, OneRequestOneReply)
{
    runTask(executeSql(*phoneHost.catalogue, QStringLiteral("INSERT INTO files (hash, name) VALUES ('b', 'b')")));
    recordSlot(TransferCommand::CheckChunks);
    Json listNew = credentials("list_new_files");
    listNew["files"] = Json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "a"}}});
    Json noId = credentials("list_new_files");
    noId["files"] = Json::array({{{"id", 5}}});
    Json wrongId = credentials("ping");
    wrongId["device_id"] = 5;

    const struct {
        const char *name;
        QByteArray request;
        QByteArray reply;
        const char *logLine; // a line that must be there; nullptr: no line at all
    } rows[] = {
        {"ping without credentials", R"({"command":"ping"})", R"({"status":"error","error":"unauthorized"})",
            "Buffer ricevuto: 18 bytes"},
        {"ping", text(credentials("ping")), R"({"status":"pong"})", "Comando ricevuto: ping"},
        {"list_new_files", text(listNew), R"({"needed":["a","a"]})", "list_new_files: 2 file nuovi su 3"},
        {"unknown command", text(credentials("zap")), "", "Comando ricevuto: zap"},
        {"empty connection", "", "", nullptr},
        {"JSON array", R"([{"command":"ping"}])", "", "Errore TCP: the request is not a JSON object"},
        {"invalid UTF-8", "{\"command\":\"p\xff\"}", "", "Errore TCP: "},
        {"text after the object", R"({"command":"ping"} x)", "", "Errore TCP: data after the JSON object"},
        {"files missing", text(credentials("list_new_files")), "", "Errore TCP: \"files\" missing or not a list"},
        {"element without a text id", text(noId), "", "Errore TCP: an element of \"files\" has no text \"id\""},
        {"device_id a number", text(wrongId), "", "Errore TCP: \"device_id\" is not a string"},
        {"empty file-command slot", text(credentials("send_file")), "", "Comando ricevuto: send_file"},
        {"recording slot", text(credentials("check_chunks")), R"({"status":"ok","size":-1})",
            "Comando ricevuto: check_chunks"},
    };
    for (const bool closeNotify : {true, false}) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (closeNotify ? " (close_notify)" : " (bare end)"));
            // Lines strangers cause are rationed by the minute; each row has its own.
            clock.advance(LogThrottle::kWindowMs);
            const QStringList before = logLines();
            EXPECT_EQ(send(row.request, closeNotify), row.reply);
            const QStringList after = logLines().mid(before.size());
            if (!row.logLine) {
                EXPECT_TRUE(after.isEmpty()) << after.join(u'\n').toStdString();
                continue;
            }
            bool found = false;
            for (const QString &line : after)
                found = found || line.contains(QString::fromUtf8(row.logLine));
            EXPECT_TRUE(found) << after.join(u'\n').toStdString();
        }
    }
}

// Only an authorised command counts as phone activity.
TEST_F(TransferSocketTest, PingMarksPhoneActivity)
{
    clock.advance(5000);
    send(R"({"command":"ping"})");
    EXPECT_FALSE(part->lastPhoneActivityAt());
    send(text(credentials("ping")));
    EXPECT_EQ(part->lastPhoneActivityAt(), 5000);
}

// "list_synced_files" names each file with a backup copy once, first met first.
TEST_F(TransferSocketTest, SyncedFilesOncePerFile)
{
    runTask(executeSql(*phoneHost.catalogue,
        QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a'), (2, 'h2', 'b'), (3, 'h3', 'c')")));
    runTask(executeSql(*phoneHost.catalogue,
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (2, 'x', 'p1', 0), "
                       "(1, 'x', 'p2', 0), (2, 'x', 'p3', 0), (3, 'x', 'p4', 1)")));
    EXPECT_EQ(send(text(credentials("list_synced_files"))), R"({"synced":["h2","h1"]})");
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("list_synced_files: ")),
        (QStringList{
            QStringLiteral("list_synced_files: invio 2 id"), QStringLiteral("list_synced_files: socket chiuso")}));

    runTask(closeCatalogueDatabase(*phoneHost.catalogue));
    EXPECT_EQ(send(text(credentials("list_synced_files"))), R"({"synced":[]})");
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("list_synced_files errore: ")).size(), 1);
}

// 300 MiB of `bytes` after the credentials arrive byte-exact, written in pieces of at
// most 1 MiB, without the process holding them; the spool goes once the command ends.
// `bytes` within the first 64 KiB may come before the credentials.
TEST_F(TransferSocketTest, LargeBytesReachTheSlotWhole)
{
    recordSlot(TransferCommand::SendFile);
    const struct {
        const char *name;
        bool bytesFirst;
        qint64 size;
    } rows[] = {
        {"bytes last", false, 300LL * 1024 * 1024},
        {"bytes first, within the bound", true, 30LL * 1024},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const ByteSource source{row.size};
        const QByteArray expected = source.sha256();
        received.reset();
        spooledSha.clear();
        largestPiece = 0;
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer keeps freed memory in quarantine, so the figure means nothing there.
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        const bool peakReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
        clearRefs.close();
        const qint64 before = peakResidentBytes();
#endif
        const QByteArray reply = sendWithBytes(source, credentials("send_file"), row.bytesFirst);
#if !defined(__SANITIZE_ADDRESS__)
        if (peakReset && before > 0)
            EXPECT_LT(peakResidentBytes() - before, 64LL * 1024 * 1024);
#endif
        EXPECT_EQ(reply, QByteArray::fromStdString(Json{{"status", "ok"}, {"size", row.size}}.dump()));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->request, credentials("send_file"));
        EXPECT_EQ(spooledSha, expected);
        EXPECT_EQ(spooledMode, 0600);
        EXPECT_EQ(largestPiece.load(), qMin(row.size, kSpoolPieceBytes));
        EXPECT_TRUE(spoolFiles().isEmpty());
    }
    EXPECT_EQ(modeOf(spoolFolder()), 0700);
}

// A slot that moves the spooled file keeps it.
TEST_F(TransferSocketTest, MovedSpoolIsKept)
{
    recordSlot(TransferCommand::SendFileChunk, true);
    Json request = credentials("send_file_chunk");
    request["bytes"] = "aGVsbG8=";
    EXPECT_EQ(send(text(request)), R"({"status":"ok","size":5})");
    EXPECT_EQ(fileBytes(movedTo), "hello");
    EXPECT_TRUE(spoolFiles().isEmpty());
}

// A request whose `bytes` is not to be used leaves no spool and gets no reply, or
// only the refusal.
TEST_F(TransferSocketTest, RefusedBytesLeaveNoSpool)
{
    recordSlot(TransferCommand::SendFile);
    // Within what a closing connection still reads (so the phone gets the refusal).
    const ByteSource source{2LL * 1024 * 1024};
    Json wrongToken = credentials("send_file");
    wrongToken["token"] = "nope";
    // A paired phone's request, its credentials first, and then these keys.
    const QByteArray phone = text(credentials("send_file")).chopped(1) + ",";
    const struct {
        const char *name;
        QByteArray request;
        QByteArray reply;
        const char *logLine;
    } rows[] = {
        {"not Base64", phone + R"("bytes":"@@"})", "", "Errore TCP: \"bytes\" is not valid Base64"},
        {"cut Base64", phone + R"("bytes":"aGVsbG"})", "", "Errore TCP: \"bytes\" is not valid Base64"},
        {"data after padding", phone + R"("bytes":"aA==aA=="})", "", "Errore TCP: \"bytes\" is not valid Base64"},
        {"a character out of place after whole groups", phone + R"("bytes":"QUFBQUFB@UFBQUFB"})", "",
            "Errore TCP: \"bytes\" is not valid Base64"},
        {"padding between whole groups", phone + R"("bytes":"QUFBQQ==QUFBQUFB"})", "",
            "Errore TCP: \"bytes\" is not valid Base64"},
        {"a blank between groups", phone + R"("bytes":"QUFB QUFB"})", "",
            "Errore TCP: \"bytes\" is not valid Base64"},
        {"bytes twice", phone + R"("bytes":"aGVsbG8=","bytes":"aGVsbG8="})", "", "Errore TCP: \"bytes\" given twice"},
        {"bytes a number", phone + R"("bytes":5})", "", "Errore TCP: \"bytes\" is not a string"},
        {"wrong token", text(wrongToken).chopped(1) + R"(,"bytes":"aGVsbG8="})",
            R"({"status":"error","error":"unauthorized"})", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype before = errorLines().size();
        received.reset();
        EXPECT_EQ(send(row.request), row.reply);
        EXPECT_FALSE(received);
        EXPECT_TRUE(spoolFiles().isEmpty());
        if (row.logLine) {
            EXPECT_EQ(errorLines().mid(before), QStringList{QString::fromUtf8(row.logLine)});
        }
    }

    // Refused credentials ahead of the bytes: nothing is written at all.
    largestPiece = 0;
    EXPECT_EQ(sendWithBytes(source, wrongToken, false), R"({"status":"error","error":"unauthorized"})");
    EXPECT_EQ(largestPiece.load(), 0);
    EXPECT_TRUE(spoolFiles().isEmpty());

    // A reset halfway through the bytes.
    const qsizetype before = errorLines().size();
    besideLoop([&] {
        KitConnection c(port(), KitTls::Any);
        c.write(text(credentials("send_file")).chopped(1) + R"(,"bytes":")");
        ByteSource{2LL * 1024 * 1024}.writeBase64(c);
        c.reset();
    });
    EXPECT_TRUE(spinUntil([&] { return errorLines().size() > before; }));
    EXPECT_FALSE(received);
    EXPECT_TRUE(spoolFiles().isEmpty());
}

// A paired phone's text outside `bytes` stops at 256 MiB; the connection closes at once.
TEST_F(TransferSocketTest, OversizedRequestIsRefused)
{
    const QByteArray head = text(credentials("ping")).chopped(1) + R"(,"pad":")";
    const QByteArray tail = R"("})";
    const qint64 padding = kTransferTextLimit + 1 - head.size() - tail.size();
    const QByteArray reply = besideLoop([&] {
        KitConnection c(port(), KitTls::Any);
        c.write(head);
        const QByteArray block(1024 * 1024, 'a');
        for (qint64 sent = 0; sent < padding; sent += block.size()) {
            if (!c.write(block.left(qMin<qint64>(block.size(), padding - sent))))
                break;
        }
        c.write(tail);
        c.endSending();
        return c.readToEnd();
    });
    EXPECT_EQ(reply, "");
    EXPECT_EQ(errorLines(), QStringList{QStringLiteral("Errore TCP: richiesta oltre 268435456 byte")});
    EXPECT_TRUE(logLinesStartingWith(QStringLiteral("Buffer ricevuto")).isEmpty());
}

// Each spool piece needs 64 MiB to spare beyond itself.
TEST_F(TransferSocketTest, SpoolNeedsFreeSpace)
{
    recordSlot(TransferCommand::SendFile);
    const ByteSource source{2LL * 1024 * 1024};
    const struct {
        const char *name;
        qint64 free;
        QByteArray reply;
    } rows[] = {
        {"one byte short", kSpoolPieceBytes + kSpoolHeadroom - 1, ""},
        {"just enough", kSpoolPieceBytes + kSpoolHeadroom, R"({"status":"ok","size":2097152})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        setFreeSpaceProbe([free = row.free](const QString &) { return std::optional<qint64>(free); });
        const qsizetype before = errorLines().size();
        EXPECT_EQ(sendWithBytes(source, credentials("send_file"), false), row.reply);
        EXPECT_TRUE(spoolFiles().isEmpty());
        if (row.reply.isEmpty()) {
            EXPECT_EQ(errorLines().mid(before),
                QStringList{QStringLiteral("Errore TCP: spazio insufficiente: 1048576 byte richiesti, %1 liberi (%2)")
                                .arg(row.free)
                                .arg(spoolFolder())});
        }
    }
}

// A paired phone that falls behind the pace in the middle of a request is cut off
// without a reply; a stranger whose credentials do not come within 10 s is refused.
TEST_F(TransferSocketTest, SlowRequestsAreCutOff)
{
    const QByteArray paired = text(credentials("ping")).chopped(1) + R"(,"pad":")";
    const struct {
        const char *name;
        QByteArray sent;
        qint64 deadline;
        QByteArray reply;
        QStringList errors;
    } rows[] = {
        {"paired phone", paired, kPaceGraceMs + qint64(paired.size()) * 1000 / kMinBytesPerSecond, "",
            {QStringLiteral("Errore TCP: timeout")}},
        {"stranger", R"({"command":"ping","pad":")", kCredentialsWithinMs, R"({"status":"error","error":"unauthorized"})",
            {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype before = errorLines().size();
        std::atomic<bool> written = false;
        QByteArray reply = "unset";
        const qint64 start = clock.monotonicMs();
        std::thread phone([&] {
            KitConnection c(port(), KitTls::Any);
            c.write(row.sent);
            written = true;
            reply = c.readToEnd(20'000);
        });
        // The server is serving the request (and, for the phone, has verified it).
        ASSERT_TRUE(spinUntil([&] {
            return written.load() && part->transferSocket().servingCount() == 1
                && (row.errors.isEmpty() || part->transferSocket().budget().held() > 0);
        }));
        clock.advance(start + row.deadline - 1 - clock.monotonicMs());
        spinUntil([] { return false; }, 50);
        EXPECT_EQ(reply, "unset");
        clock.advance(1);
        spinUntil([&] { return reply != "unset"; }, 20'000);
        phone.join();
        EXPECT_EQ(reply, row.reply);
        EXPECT_EQ(errorLines().mid(before), row.errors);
    }
}

// A stranger gets nothing onto the disk and little into memory: a request whose
// `bytes` come before the credentials, or that brings none, is refused with the
// unauthorized reply once 64 KiB have come, and the rest is never read.
TEST_F(TransferSocketTest, CredentialsComeFirst)
{
    recordSlot(TransferCommand::SendFile);
    // Within what a closing connection still reads (so the phone gets the refusal).
    const ByteSource source{2LL * 1024 * 1024};
    Json noCredentials = Json{{"command", "send_file"}, {"file", {{"name", "a.jpg"}}}};
    const struct {
        const char *name;
        Json keys;
        bool bytesFirst;
    } rows[] = {
        {"bytes before the credentials", credentials("send_file"), true},
        {"no credentials, bytes first", noCredentials, true},
        {"no credentials, bytes last", noCredentials, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        received.reset();
        largestPiece = 0;
        EXPECT_EQ(sendWithBytes(source, row.keys, row.bytesFirst), R"({"status":"error","error":"unauthorized"})");
        EXPECT_FALSE(received);
        EXPECT_EQ(largestPiece.load(), 0);
        EXPECT_TRUE(spoolFiles().isEmpty());
    }
    // Text without any `bytes` is held no longer either.
    const QByteArray padded = besideLoop([&] {
        KitConnection c(port(), KitTls::Any);
        c.write(R"({"command":"ping","pad":")");
        const QByteArray block(64 * 1024, 'a');
        for (int i = 0; i < 32 && c.write(block); ++i) {
        }
        return c.readToEnd();
    });
    EXPECT_EQ(padded, R"({"status":"error","error":"unauthorized"})");
}

// The text budget holds a connection back only while others hold text and its next
// piece would pass the limit; giving text back wakes the waiting ones.
TEST(TransferTextBudgetTest, HoldsBackOnlyBehindOthers)
{
    TransferTextBudget budget(100);
    const struct {
        const char *name;
        qint64 othersHold;
        qint64 mine;
        qint64 more;
        bool fits;
    } rows[] = {
        {"alone, even past the limit", 0, 90, 50, true},
        {"nothing held", 0, 0, 100, true},
        {"within the limit", 40, 10, 50, true},
        {"past the limit behind others", 40, 10, 51, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TransferTextBudget b(100);
        b.take(row.othersHold + row.mine);
        EXPECT_EQ(b.fits(row.mine, row.more), row.fits);
    }
    int released = 0;
    QObject::connect(&budget, &TransferTextBudget::released, [&] { ++released; });
    budget.take(30);
    budget.give(30);
    EXPECT_EQ(budget.held(), 0);
    EXPECT_EQ(released, 1);
}
