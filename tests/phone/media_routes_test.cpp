/*
 * Sends HTTP and HTTPS requests to a started PhonePart and checks the replies together with what
 * they leave behind: copy statuses, cached thumbnails, markers, log lines and the status text. The
 * fixture opens a catalogue, starts the listeners and issues a device token; a test then adds file
 * rows and copies, puts seams or a shell script in place of slow or external parts, and asks as
 * the local app or as a paired phone. Seams and tools have to be in place before the request they
 * are meant for. A probe held by a test waits on the fixture's mutex, so teardown releases it
 * before the part is destroyed.
 */
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/media_tool_input.h"
#include "kit/manual_clock.h"
#include "phone/media_copies.h"
#include "phone/media_routes.h"
#include "phone/request_gate.h"
#include "phone_fixture.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;
using Headers = QList<QPair<QByteArray, QByteArray>>;

// Encodes a plain image in memory. Despite the name, the format can be changed, as with "BMP", and
// a different size gives different bytes and so a different fingerprint.
QByteArray pngBytes(int width, int height, const char *format = "PNG")
{
    QImage image(width, height, QImage::Format_RGB32);
    // QImage leaves new pixels uninitialised; without the fill, two calls with the same size could
    // give different bytes.
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// Filler behind the two bytes that open a JPEG; it does not decode. The size lets tests sit
// exactly on a length limit, and the fill character tells in a reply which source the bytes came
// from. The size must be at least 2, since both opening bytes are written in place.
QByteArray jpegLike(qsizetype size, char fill = 'j')
{
    QByteArray bytes(size, fill);
    bytes[0] = char(0xFF);
    bytes[1] = char(0xD8);
    return bytes;
}

// A served file read through a device that records its largest single read.
class CountingFile final : public QFile {
public:
    // The counter is shared because the route owns and drops the file, while the test reads the
    // result after the reply.
    CountingFile(const QString &path, std::shared_ptr<std::atomic<qint64>> largest)
        : QFile(path)
        , m_largest(std::move(largest))
    { }

protected:
    // Records the bytes a read really returned, not the amount asked for. A failed read gives -1,
    // which cannot raise a counter that starts at 0.
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 got = QFile::readData(data, max);
        qint64 seen = m_largest->load();
        // Raises the maximum without a lock. When the exchange fails, `seen` is reloaded with the
        // stored value: with 10 stored and 30 read, another thread storing 20 causes a retry,
        // while one storing 40 ends the loop and keeps 40.
        while (got > seen && !m_largest->compare_exchange_weak(seen, got)) {
        }
        return got;
    }

private:
    std::shared_ptr<std::atomic<qint64>> m_largest;
};

// Each test gets its own catalogue, part and token. The helpers below fill the catalogue, send
// requests and control the existence probe.
class MediaRoutesTest : public PhoneTest {
protected:
    // The catalogue and the cache folder are set before the part is made, and the listeners run
    // before any helper asks for a port.
    void SetUp() override
    {
        PhoneTest::SetUp();
        phoneHost.catalogue = std::make_shared<CatalogueDatabase>();
        phoneHost.media.cacheFolder = home.path() + QStringLiteral("/thumbs");
        part = makePart();
        runTask(part->startListeners());
        // The device id must be the one credentials() sends, since the token is issued for it.
        token = part->issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
        // Two volumes whose root folders are not expected to exist, so that copies on them stand
        // for unplugged disks. Their labels are what the 404 answers report.
        exec("INSERT INTO volumes (id, label, type, root_path, scan_from, is_backup) VALUES "
             "(1, 'Archivio', 2, '/media/nobody/Archivio', '/media/nobody/Archivio', 1), "
             "(2, 'Secondo', 2, '/media/nobody/Secondo', '/media/nobody/Secondo', 1)");
    }
    // The order matters: a probe still waiting is let go first, then the part goes, then the
    // catalogue it used is closed, and the base fixture comes last.
    void TearDown() override
    {
        release();
        part.reset();
        runTask(closeCatalogueDatabase(*phoneHost.catalogue));
        PhoneTest::TearDown();
    }

    // Runs one statement through runTask; the arguments fill the question marks in order.
    void exec(const char *sql, SqlArgs args = {})
    {
        runTask(executeSql(*phoneHost.catalogue, QString::fromUtf8(sql), std::move(args)));
    }

    // A file row and its copies (path, volume); answers the file's id.
    struct Copy {
        // Absolute when there is no volume, otherwise relative to the volume's root.
        QString path;
        std::optional<qint64> volume;
    };
    // The hash doubles as the id in request targets. It may be any text, such as "kernel", in
    // tests where the content is not checked against it. Copies are inserted in the order given,
    // and the tests rely on that order for which copy is tried first. Media type 0 is a photo, 1 a
    // video and 2 audio; the size column is 1 whatever the real length.
    void addFile(const QString &hash, const QString &name, const std::vector<Copy> &copies, int mediaType = 0)
    {
        exec("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, 1, ?)", sqlArgs(hash, name, mediaType));
        for (const Copy &copy : copies) {
            // The file's row id is looked up by its hash, so the file row has to be inserted
            // before its copies.
            exec("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                 "SELECT id, 'pc', ?, 0, ? FROM files WHERE hash = ?",
                sqlArgs(copy.path, copy.volume, hash));
        }
    }
    // A file whose only copy holds exactly these bytes; answers its fingerprint.
    QString addStoredFile(const QString &relative, const QByteArray &bytes, int mediaType = 0)
    {
        const QString path = home.writeFile(relative, bytes);
        // The real fingerprint is needed here because "/image" compares the bytes on disk with it
        // and refuses a copy that differs.
        const QString hash = bytesFingerprint(bytes);
        addFile(hash, QFileInfo(relative).fileName(), {{path, std::nullopt}}, mediaType);
        return hash;
    }
    // Ordered by the copies' ids, so entry 0 belongs to the first copy given to addFile.
    std::vector<qint64> copyStatuses(const QString &hash)
    {
        std::vector<qint64> out;
        for (const ResultRow &row : runTask(selectRows(customSelect(*phoneHost.catalogue,
                 QStringLiteral("SELECT c.status AS s FROM copies c JOIN files f ON f.id = c.file_id WHERE f.hash = ? "
                                "ORDER BY c.id"),
                 {SqlVariable::withString(hash)}))))
            out.push_back(readColumn<qint64>(row, u"s"));
        return out;
    }

    // The port is read from the running server at each call, so this works only after the
    // listeners have started.
    Headers loopbackHost() const
    {
        return {{"Host", "127.0.0.1:" + QByteArray::number(part->server().loopbackPort())}};
    }
    Headers credentials() const { return {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, token.toLatin1()}}; }

    // The app's own pages: loopback HTTP without credentials.
    KitHttpReply local(const QByteArray &target)
    {
        return exchange(
            part->server().loopbackPort(), KitTls::None, KitConnection::request("GET", target, loopbackHost()));
    }
    // A paired phone: HTTPS with its headers.
    KitHttpReply phone(const QByteArray &method, const QByteArray &target, const QByteArray &body = {})
    {
        return exchange(
            part->server().httpsPort(), KitTls::Any, KitConnection::request(method, target, credentials(), body));
    }
    KitHttpReply exchange(quint16 port, KitTls tls, const QByteArray &request)
    {
        // A missing reply becomes a default one, so the test fails on its status check instead of
        // reading an empty optional. The wait is limited to 60 seconds.
        return exchangeBesideLoop(port, tls, request, 60'000).value_or(KitHttpReply());
    }

    // A stand-in for ffmpeg: records its argv (one line each) and prints `output`, or
    // fails with exit 1 when output is empty.
    QString standIn(const QByteArray &output)
    {
        // The script appends to this file, so several runs add up, each closed by a "---" line. A
        // single "---" in the record therefore also proves that the tool ran once.
        argvFile = home.path() + QStringLiteral("/argv.txt");
        // The output goes through a file and `cat` because it is binary and could not be written
        // into the shell script itself.
        const QString outputFile = home.writeFile(QStringLiteral("standin.out"), output);
        // The paths stand in single quotes so that spaces in the home folder do not split them.
        // Printing "$a" with its own newline keeps each argument whole, even one that contains
        // spaces.
        const QString script = home.writeFile(QStringLiteral("ffmpeg-stand-in"),
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + argvFile.toUtf8() + "'\n"
                + "echo --- >> '" + argvFile.toUtf8() + "'\n"
                + (output.isEmpty() ? QByteArray("exit 1\n") : "cat '" + outputFile.toUtf8() + "'\n"));
        ::chmod(QFile::encodeName(script).constData(), 0755);
        return script;
    }
    // Gives an empty list when the script has not run. Skipping empty parts drops the end of the
    // last line, and would also drop an argument that is empty.
    QStringList recordedArgv() const
    {
        QFile file(argvFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    static Json json(const KitHttpReply &reply) { return Json::parse(reply.body.toStdString(), nullptr, false); }
    static std::optional<QByteArray> header(const KitHttpReply &reply, const char *name)
    {
        return reply.header(QByteArray(name));
    }

    // A probe that holds the named path until released (a hung mount).
    void holdProbeOn(const QString &path)
    {
        MediaRouteSeams seams;
        // The seam captures the fixture and waits on its mutex, so the fixture's members have to
        // outlive any probe that is running.
        seams.fileProbe = [this, path](const QString &asked) {
            // Other paths get the real test at once; one hung path must not slow the rest.
            if (asked != path)
                return isRegularFileAt(asked);
            std::unique_lock lock(m_mutex);
            // Set before waiting and under the lock, so that probeHeld() turns true only when the
            // probe has really reached this point.
            m_held = true;
            m_cv.notify_all();
            // The flag stays set after release, so a probe that arrives later passes straight
            // through, and a wake-up without a release goes back to waiting.
            m_cv.wait(lock, [this] { return m_released; });
            // The late answer says that the file exists; a copy skipped for its delay was
            // therefore not skipped because the probe denied it.
            return true;
        };
        // Replaces the whole set of seams; those not assigned here keep their default values.
        part->setMediaRouteSeams(seams);
    }
    bool probeHeld()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    // With no probe waiting this just sets the flag, so teardown can call it after every test.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

    ManualClock clock;
    // Declared before the mutex and the condition variable, so it would be destroyed after them;
    // TearDown resets it explicitly while both still exist.
    std::unique_ptr<PhonePart> part;
    QString token;
    QString argvFile;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_released = false;
};

// ---- finding a copy ----

// The route's answers when no copy can be served, and the label of the first
// unreachable copy on a volume.
TEST_F(MediaRoutesTest, ImageWithoutAServableCopy)
{
    // The path is relative because the copy lies on volume 1.
    addFile(QStringLiteral("onArchivio"), QStringLiteral("a.jpg"), {{QStringLiteral("a.jpg"), 1}});
    // Volume 2 comes first on purpose: the answer has to follow the order of the copies, not that
    // of the volume ids, and so names "Secondo".
    addFile(QStringLiteral("onTwoDisks"), QStringLiteral("b.jpg"),
        {{QStringLiteral("b.jpg"), 2}, {QStringLiteral("b2.jpg"), 1}});
    struct Row {
        const char *name;
        const char *target;
        int status;
        QByteArray body;
    };
    const Row rows[] = {
        {"empty id", "/image?id=", 400, "Bad Request"},
        {"no id", "/image", 400, "Bad Request"},
        {"unknown id", "/image?id=nothing", 404, R"({"error":"not_found"})"},
        {"unplugged disk", "/image?id=onArchivio", 404, R"({"error":"disk_not_connected","label":"Archivio"})"},
        {"two unplugged disks", "/image?id=onTwoDisks", 404, R"({"error":"disk_not_connected","label":"Secondo"})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const KitHttpReply reply = local(row.target);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        if (row.status == 404) {
            EXPECT_EQ(header(reply, "Content-Type"), QByteArray("application/json"));
        }
    }
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Image request: id=onArchiv")).size(), 1);
    // One line from the single copy of "onArchivio" and two from "onTwoDisks", whose second copy
    // is still tried after the first fails. The empty, absent and unknown ids add none.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Image: non accessibile: ")).size(), 3);
}

// A copy whose bytes changed is marked missing and refused; the next request gets the
// next copy.
TEST_F(MediaRoutesTest, ImageMarksADamagedCopyMissing)
{
    const QByteArray png = pngBytes(8, 8);
    // Also a valid PNG, but 9 by 9 instead of 8 by 8, so the fingerprint and not a decoding error
    // gives it away.
    const QString damaged = home.writeFile(QStringLiteral("first/p.png"), pngBytes(9, 9));
    const QString good = home.writeFile(QStringLiteral("second/p.png"), png);
    const QString hash = bytesFingerprint(png);
    addFile(hash, QStringLiteral("p.png"), {{damaged, std::nullopt}, {good, std::nullopt}});

    const KitHttpReply first = local("/image?id=" + hash.toLatin1());
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(first.body, QByteArray("File corrotto su disco, richiesta nuova copia dal telefono"));
    // Status 2 is the missing mark on the damaged copy; the good copy keeps 0. The first request
    // stops at the damaged copy and does not go on to the good one.
    EXPECT_EQ(copyStatuses(hash), (std::vector<qint64>{2, 0}));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[Image] hash mismatch per ") + damaged).size(), 1);

    // The same request now passes over the marked copy and reaches the second one.
    const KitHttpReply second = local("/image?id=" + hash.toLatin1());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, png);
}

// What each kind of picture is served as, and which replies may be cached for a day.
TEST_F(MediaRoutesTest, ImageFormats)
{
    const QByteArray png = pngBytes(12, 7);
    const QByteArray bmp = pngBytes(33, 21, "BMP");
    // The length is given because the text holds a NUL, at which a plain C string would end: 4
    // bytes of header and 25 of text make 29.
    const QByteArray notTiff("II*\0this is no picture at all", 29);
    // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
    // and the "f" of "ftyp" is one. The length is 4 + 22 = 26, with the leading NULs counted.
    const QByteArray heic("\0\0\0\x18"
                          "ftypheic-not-decodable",
        26);
    // Split for the same reason as above; 4 + 20 = 24 bytes.
    const QByteArray mp4("\0\0\0\x18"
                         "ftypisom-video-bytes",
        24);
    // `cached` says whether the one-day Cache-Control header is expected, `unchanged` whether the
    // stored bytes must come back as they are rather than as a new JPEG.
    struct Row {
        const char *name;
        QString file;
        QByteArray bytes;
        QByteArray contentType;
        bool cached;
        bool unchanged;
    };
    // Only the BMP is converted. The last three are sent as stored and without a cache header, so
    // a client is not told to keep an unconverted picture for a day.
    const Row rows[] = {
        {"png", QStringLiteral("a.png"), png, "image/png", true, true},
        {"bmp", QStringLiteral("b.bmp"), bmp, "image/jpeg", true, false},
        {"undecodable tif", QStringLiteral("c.tif"), notTiff, "image/tiff", false, true},
        {"heic without ffmpeg", QStringLiteral("d.heic"), heic, "image/jpeg", false, true},
        {"video", QStringLiteral("e.mp4"), mp4, "image/jpeg", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString hash = addStoredFile(row.file, row.bytes);
        const KitHttpReply reply = local("/image?id=" + hash.toLatin1());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(header(reply, "Content-Type"), row.contentType);
        // An uncached reply must lack the header altogether; an empty value would not equal
        // nullopt.
        EXPECT_EQ(header(reply, "Cache-Control"),
            row.cached ? std::optional<QByteArray>("public, max-age=86400") : std::nullopt);
        if (row.unchanged) {
            EXPECT_EQ(reply.body, row.bytes);
        } else {
            // QBuffer takes a non-const pointer, though the body is only read here; QImageReader
            // opens the buffer itself.
            QBuffer buffer(const_cast<QByteArray *>(&reply.body));
            QImageReader reader(&buffer);
            EXPECT_EQ(reader.format(), QByteArray("jpeg"));
            // Width and height differ, so swapped sides would show.
            EXPECT_EQ(reader.size(), QSize(33, 21));
        }
    }
}

// With a tool, HEIC goes through it with the given arguments and its output is served.
TEST_F(MediaRoutesTest, ImageConvertsHeicThroughTheTool)
{
    phoneHost.media.ffmpeg = standIn(jpegLike(600));
    // The content has no HEIC header, so the choice of the tool rests on the extension, which also
    // has to match in capitals.
    const QString hash = addStoredFile(QStringLiteral("pics/x.HEIC"), QByteArray("heic bytes"));
    const QString path = home.path() + QStringLiteral("/pics/x.HEIC");
    const KitHttpReply reply = local("/image?id=" + hash.toLatin1());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, jpegLike(600));
    EXPECT_EQ(header(reply, "Content-Type"), QByteArray("image/jpeg"));
    EXPECT_EQ(header(reply, "Cache-Control"), QByteArray("public, max-age=86400"));
    // Only the file protocol and real containers: the name never picks a playlist.
    const QStringList expected = mediaToolInput(path, kMovieAndPictureFormats)
        + QStringList{"-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "2", "pipe:1", "---"};
    EXPECT_EQ(recordedArgv(), expected);
    // The expected list above is built with the same helper and would follow a change in it, so
    // the leading protocol limit is pinned here on its own.
    EXPECT_EQ(mediaToolInput(path, kMovieAndPictureFormats).mid(0, 2), (QStringList{"-protocol_whitelist", "file"}));
}

// An existence test that does not answer within 4 s counts as missing and a later copy
// wins; a FIFO counts as missing at once (reading it would hang).
TEST_F(MediaRoutesTest, ExistenceTestIsBoundedAndWantsARegularFile)
{
    const QByteArray png = pngBytes(5, 5);
    // Holds the right bytes, so nothing but the time limit can rule this copy out.
    const QString hung = home.writeFile(QStringLiteral("hung/p.png"), png);
    const QString fifo = home.path() + QStringLiteral("/fifo.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString good = home.writeFile(QStringLiteral("good/p.png"), png);
    const QString hash = bytesFingerprint(png);
    addFile(hash, QStringLiteral("p.png"), {{hung, std::nullopt}, {fifo, std::nullopt}, {good, std::nullopt}});
    holdProbeOn(hung);

    // Written by the client thread and polled by this one, hence atomic. `reply` is a plain object
    // and is read only after the join.
    std::atomic<bool> done = false;
    std::optional<KitHttpReply> reply;
    const QByteArray request = KitConnection::request("GET", "/image?id=" + hash.toLatin1(), loopbackHost());
    const quint16 port = part->server().loopbackPort();
    // The client blocks until its reply arrives, so it needs its own thread while this one waits
    // for the probe and moves the clock.
    std::thread client([&] {
        KitConnection c(port, KitTls::None);
        if (c.ok() && c.write(request))
            reply = c.readReply(60'000);
        // Set even if the connection failed, so that the wait below still ends.
        done = true;
    });
    // The clock may move only once the probe is hanging; time advanced earlier might not count
    // towards its limit.
    ASSERT_TRUE(spinUntil([&] { return probeHeld(); }));
    // One millisecond short of the limit there must be no reply yet; the next step reaches the
    // limit exactly.
    clock.advance(kExistenceLimitMs - 1);
    EXPECT_FALSE(done.load());
    clock.advance(1);
    spinUntil([&] { return done.load(); }, 60'000);
    client.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, png);
    // Both rejected copies are logged in copy order, the hung one first. The good copy leaves no
    // such line.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Image: non accessibile: ")),
        (QStringList{
            QStringLiteral("Image: non accessibile: ") + hung, QStringLiteral("Image: non accessibile: ") + fifo}));
}

// ---- "/download" ----

// The attachment's headers, in order; the content type by extension.
TEST_F(MediaRoutesTest, DownloadHeaders)
{
    struct Row {
        const char *name;
        QString file;
        QByteArray contentType;
        QByteArray disposition;
    };
    // The é is two bytes in UTF-8 and becomes %C3%A9, and a space becomes %20. The second row
    // covers punctuation that stays unescaped: apostrophe, brackets, exclamation mark, tilde and
    // asterisk.
    const Row rows[] = {
        {"accented name", QStringLiteral("Café 1.jpg"), "image/jpeg", "attachment; filename=\"Caf%C3%A9%201.jpg\""},
        {"unknown extension", QStringLiteral("it's (1)!~*.xyz"), "application/octet-stream",
            "attachment; filename=\"it's%20(1)!~*.xyz\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Derived from the name, so that the two rows have different fingerprints and become
        // separate files.
        const QByteArray bytes = row.file.toUtf8() + " content";
        const QString hash = addStoredFile(QStringLiteral("dl/") + row.file, bytes);
        const KitHttpReply reply = phone("GET", "/download?id=" + hash.toLatin1());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, bytes);
        QList<QByteArray> names;
        // Collects just these three names in the order they were sent; other headers in between do
        // not matter.
        for (const auto &[name, value] : reply.headers) {
            if (name == "Content-Type" || name == "Content-Disposition" || name == "Content-Length")
                names << name;
        }
        EXPECT_EQ(names, (QList<QByteArray>{"Content-Type", "Content-Disposition", "Content-Length"}));
        EXPECT_EQ(header(reply, "Content-Type"), row.contentType);
        EXPECT_EQ(header(reply, "Content-Disposition"), row.disposition);
        // Counted in bytes, not characters: "Café 1.jpg" is 10 characters but 11 bytes, which with
        // " content" makes 19.
        EXPECT_EQ(header(reply, "Content-Length"), QByteArray::number(bytes.size()));
    }
}

// A stored path outside this computer's own folders is never looked at.
TEST_F(MediaRoutesTest, DownloadNeverTestsPathsOutsideTheAcceptedStarts)
{
    QStringList probed;
    MediaRouteSeams seams;
    // Records each path asked about and then gives the real answer, so an empty list means that no
    // existence test took place.
    seams.fileProbe = [&probed](const QString &path) {
        probed << path;
        return isRegularFileAt(path);
    };
    part->setMediaRouteSeams(seams);
    // On Linux this path exists and can be read by the process itself, so a 404 alone would not
    // tell a refused path from a failed test; the list of probed paths does.
    addFile(QStringLiteral("kernel"), QStringLiteral("v.jpg"), {{QStringLiteral("/proc/self/environ"), std::nullopt}});
    const KitHttpReply reply = phone("GET", "/download?id=kernel");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, QByteArray(R"({"error":"not_found"})"));
    EXPECT_TRUE(probed.isEmpty());
}

// A large file streams from the open file in pieces of at most 1 MiB, byte-exact.
TEST_F(MediaRoutesTest, DownloadStreamsALargeFile)
{
    // 209,715,200 bytes, far above the 1 MiB limit for one read.
    constexpr qint64 size = 200LL * 1024 * 1024;
    const QString path = home.path() + QStringLiteral("/big.mov");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Growing the file by resize fills it with zeros without writing 200 MiB. The surrounding
        // block closes the file, so the marks are on disk before it is served.
        ASSERT_TRUE(file.resize(size));
        // Marks at the very start, just past the middle and ending on the last byte, so that a
        // lost, repeated or shifted piece would move at least one of them. The +3 keeps the middle
        // mark off a 1 MiB boundary.
        for (const qint64 at : {qint64(0), size / 2 + 3, size - 5}) {
            file.seek(at);
            file.write("mark!");
        }
    }
    auto largest = std::make_shared<std::atomic<qint64>>(0);
    MediaRouteSeams seams;
    seams.openFile = [largest](const QString &asked) -> std::shared_ptr<QIODevice> {
        auto file = std::make_shared<CountingFile>(asked, largest);
        // A file that cannot be opened is reported as null.
        if (!file->open(QIODevice::ReadOnly))
            return nullptr;
        return file;
    };
    part->setMediaRouteSeams(seams);
    addFile(QStringLiteral("bigone"), QStringLiteral("big.mov"), {{path, std::nullopt}});

    const KitHttpReply reply = phone("GET", "/download?id=bigone");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), QByteArray("video/quicktime"));
    ASSERT_EQ(reply.body.size(), size);
    for (const qint64 at : {qint64(0), size / 2 + 3, size - 5})
        EXPECT_EQ(reply.body.mid(at, 5), QByteArray("mark!"));
    // Three marks of five characters are the only bytes that are not zero, hence 15 fewer zeros
    // than the size.
    EXPECT_EQ(reply.body.count('\0'), size - 15);
    // Shows that the reads really went through the counting file; without this, an unused seam
    // would pass the upper limit with 0.
    EXPECT_GT(largest->load(), 0);
    EXPECT_LE(largest->load(), 1024 * 1024);
}

// ---- "/thumbnail" ----

class ThumbnailRouteTest : public MediaRoutesTest {
protected:
    // Thumbnails are spread over folders named after the first two characters of the id:
    // "short499" lies in "sh/short499.jpg" below the cache folder.
    QString cacheOf(const QString &id) const
    {
        return phoneHost.media.cacheFolder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id
            + QStringLiteral(".jpg");
    }
    void putCache(const QString &id, const QByteArray &bytes)
    {
        // writeFile wants a path relative to the home folder, so the home prefix and its slash are
        // cut off.
        home.writeFile(cacheOf(id).mid(home.path().size() + 1), bytes);
    }
    // A missing file reads as empty, so comparing with expected bytes also checks that the file
    // exists.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// The cache's validity rule and the marker.
TEST_F(ThumbnailRouteTest, CacheAndMarker)
{
    const QString source = home.writeFile(QStringLiteral("pics/a.jpg"), "photo");
    addFile(QStringLiteral("short499"), QStringLiteral("a.jpg"), {{source, std::nullopt}});
    addFile(QStringLiteral("valid500"), QStringLiteral("a.jpg"), {{source, std::nullopt}});
    addFile(QStringLiteral("markedxx"), QStringLiteral("a.jpg"), {{source, std::nullopt}});
    // The new preview is filled with 'n' and the cached files with 'j', so a reply shows whether
    // it was made or taken from the cache.
    phoneHost.media.preview = [](const QString &) { return std::optional<QByteArray>(jpegLike(700, 'n')); };

    // One byte below the smallest accepted size: 499 is thrown away and made again, while 500
    // further down is served as it is.
    putCache(QStringLiteral("short499"), jpegLike(499));
    const KitHttpReply remade = local("/thumbnail?id=short499&v=3");
    EXPECT_EQ(remade.status, 200);
    EXPECT_EQ(remade.body, jpegLike(700, 'n'));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[thumb] cache invalida (499 B), elimino: short499")).size(), 1);
    EXPECT_EQ(readFile(cacheOf(QStringLiteral("short499"))), jpegLike(700, 'n'));

    putCache(QStringLiteral("valid500"), jpegLike(500));
    // A marker next to a valid cache file loses: the thumbnail is served and the marker is
    // removed.
    home.writeFile(cacheOf(QStringLiteral("valid500")).mid(home.path().size() + 1) + QStringLiteral(".broken"), "x");
    const KitHttpReply served = local("/thumbnail?id=valid500");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, jpegLike(500));
    EXPECT_EQ(header(served, "Cache-Control"), QByteArray("public, max-age=86400"));
    EXPECT_FALSE(QFile::exists(cacheOf(QStringLiteral("valid500")) + QStringLiteral(".broken")));

    // The remade thumbnail above has already called the preview, so the list is emptied before
    // checking that the marker prevents a call.
    phoneHost.media.previewed.clear();
    // Here the marker stands alone, with no cache file, and the request is refused although the
    // source exists and a preview could be made.
    home.writeFile(cacheOf(QStringLiteral("markedxx")).mid(home.path().size() + 1) + QStringLiteral(".broken"), "x");
    const KitHttpReply marked = local("/thumbnail?id=markedxx");
    EXPECT_EQ(marked.status, 404);
    EXPECT_EQ(marked.body, QByteArray("File corrotto, thumb non generabile"));
    EXPECT_TRUE(phoneHost.media.previewed.isEmpty());
}

// The 400 and 404 answers before any thumbnail is made.
TEST_F(ThumbnailRouteTest, RefusalsAndMissingSources)
{
    const QString song = home.writeFile(QStringLiteral("music/s.mp3"), "song");
    const QString photo = home.writeFile(QStringLiteral("pics/p.jpg"), "photo");
    addFile(QStringLiteral("songsong"), QStringLiteral("s.mp3"), {{song, std::nullopt}}, 2);
    // This path is not created, so the file has a copy on record but none on disk. "nocopies" has
    // no row at all and gets a different text.
    addFile(QStringLiteral("gonegone"), QStringLiteral("g.jpg"),
        {{home.path() + QStringLiteral("/none.jpg"), std::nullopt}});
    addFile(QStringLiteral("busybusy"), QStringLiteral("p.jpg"), {{photo, std::nullopt}});
    // Stays on for all rows, so the other answers also show that their checks come before this
    // one.
    phoneHost.media.batchActive = true;
    struct Row {
        const char *name;
        QByteArray target;
        int status;
        QByteArray body;
    };
    // The ids are percent-encoded, so the check has to work on the decoded text: "a%2Fb" looks
    // harmless until it becomes "a/b".
    const Row rows[] = {
        {"slash", "/thumbnail?id=a%2Fb", 400, "Bad Request"},
        {"backslash", "/thumbnail?id=a%5Cb", 400, "Bad Request"},
        {"leading dot", "/thumbnail?id=.x", 400, "Bad Request"},
        {"NUL", "/thumbnail?id=a%00b", 400, "Bad Request"},
        {"empty", "/thumbnail?id=", 400, "Bad Request"},
        {"audio", "/thumbnail?id=songsong", 404, "Nessun thumbnail per audio"},
        {"unreachable", "/thumbnail?id=gonegone", 404, "File non trovato su disco"},
        {"no copy", "/thumbnail?id=nocopies", 404, "File non trovato"},
        {"pre-generation running", "/thumbnail?id=busybusy", 404, "PreGen in corso"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const KitHttpReply reply = local(row.target);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
    }
    EXPECT_EQ(
        logLinesStartingWith(QStringLiteral("[thumb] Nessun path accessibile per gonegone (1 copie, media=photo)"))
            .size(),
        1);
}

// Made thumbnails are served and cached; `path` counts only when it is a copy.
TEST_F(ThumbnailRouteTest, MakesAndCachesThumbnails)
{
    const QString photo = home.writeFile(QStringLiteral("pics/p.jpg"), "photo");
    // Exists on disk but is not a copy of the file; asking for it must fall back to the file's own
    // copy.
    const QString stranger = home.writeFile(QStringLiteral("pics/other.jpg"), "other");
    addFile(QStringLiteral("photo001"), QStringLiteral("p.jpg"), {{photo, std::nullopt}});
    phoneHost.media.preview = [](const QString &) { return std::optional<QByteArray>(jpegLike(800, 'p')); };

    // The path is percent-encoded so that its characters cannot be taken for the end of the
    // parameter; `t` does not affect the result.
    const KitHttpReply viaCopy = local("/thumbnail?id=photo001&path=" + QUrl::toPercentEncoding(stranger) + "&t=9");
    EXPECT_EQ(viaCopy.status, 200);
    EXPECT_EQ(header(viaCopy, "Content-Type"), QByteArray("image/jpeg"));
    EXPECT_EQ(header(viaCopy, "Cache-Control"), QByteArray("public, max-age=86400"));
    EXPECT_EQ(phoneHost.media.previewed, QStringList{photo});
    EXPECT_EQ(readFile(cacheOf(QStringLiteral("photo001"))), jpegLike(800, 'p'));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[thumb] MISS ")).size(), 1);

    // The grid's own form (id, counter, path): a path that is a copy is the source.
    const QString firstCopy = home.writeFile(QStringLiteral("one/q.jpg"), "photo");
    // The second copy is the one requested, so the result cannot come from simply taking the
    // first.
    const QString secondCopy = home.writeFile(QStringLiteral("two/q.jpg"), "photo");
    addFile(
        QStringLiteral("photo003"), QStringLiteral("q.jpg"), {{firstCopy, std::nullopt}, {secondCopy, std::nullopt}});
    phoneHost.media.previewed.clear();
    const KitHttpReply viaPath = local("/thumbnail?id=photo003&v=4&path=" + QUrl::toPercentEncoding(secondCopy));
    EXPECT_EQ(viaPath.status, 200);
    EXPECT_EQ(phoneHost.media.previewed, QStringList{secondCopy});

    const QString clip = home.writeFile(QStringLiteral("clips/c.mp4"), "video");
    addFile(QStringLiteral("video001"), QStringLiteral("c.mp4"), {{clip, std::nullopt}}, 1);
    // The preview set above still answers with 'p', so a body of 'v' shows that the tool made the
    // video's thumbnail.
    phoneHost.media.ffmpeg = standIn(jpegLike(900, 'v'));
    const KitHttpReply video = local("/thumbnail?id=video001");
    EXPECT_EQ(video.status, 200);
    EXPECT_EQ(video.body, jpegLike(900, 'v'));
    EXPECT_EQ(readFile(cacheOf(QStringLiteral("video001"))), jpegLike(900, 'v'));
    // The "-ss 0" stands before the input because ffmpeg applies options placed there to the input
    // that follows.
    const QStringList expected = QStringList{"-ss", "0"} + mediaToolInput(clip)
        + QStringList{"-vframes", "1", "-vf", "scale=200:200:force_original_aspect_ratio=decrease", "-f", "image2pipe",
            "-vcodec", "mjpeg", "pipe:1", "---"};
    EXPECT_EQ(recordedArgv(), expected);
}

// Videos without a tool, and a tool failing on every copy (the marker).
TEST_F(ThumbnailRouteTest, VideoFailures)
{
    const QString first = home.writeFile(QStringLiteral("a/c.mov"), "video");
    const QString second = home.writeFile(QStringLiteral("b/c.mov"), "video");
    addFile(QStringLiteral("video002"), QStringLiteral("c.mov"), {{first, std::nullopt}, {second, std::nullopt}}, 1);

    // No tool is set for the first request. It fails without leaving a marker, so the same video
    // can be tried again once a tool is there.
    const KitHttpReply noTool = local("/thumbnail?id=video002");
    EXPECT_EQ(noTool.status, 404);
    EXPECT_EQ(noTool.body, QByteArray("FFmpeg non disponibile"));
    EXPECT_FALSE(QFile::exists(cacheOf(QStringLiteral("video002")) + QStringLiteral(".broken")));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[thumb] Quick Look fallito per video ") + first).size(), 1);

    // An empty output makes the script exit with 1, so the tool fails on both copies.
    phoneHost.media.ffmpeg = standIn({});
    const KitHttpReply failing = local("/thumbnail?id=video002");
    EXPECT_EQ(failing.status, 404);
    EXPECT_EQ(failing.body, QByteArray("FFmpeg non disponibile"));
    // Both copies have to fail before the marker is written; it holds the reason, with the number
    // of copies tried.
    EXPECT_EQ(readFile(cacheOf(QStringLiteral("video002")) + QStringLiteral(".broken")),
        QByteArray("Tutti i path falliti (2 tentativi)"));
    EXPECT_EQ(
        logLinesStartingWith(QStringLiteral("[thumb] Tutti i path falliti (2 tentativi) per video002")).size(), 1);
    // One line for each of the two copies; the earlier request without a tool adds none.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[thumb] Video FFmpeg fallito su ")).size(), 2);
}

// A cache write failing halfway leaves neither a cache file nor a temporary one; the
// thumbnail is still sent.
TEST_F(ThumbnailRouteTest, FailedCacheWriteLeavesNothing)
{
    const QString photo = home.writeFile(QStringLiteral("pics/p.jpg"), "photo");
    addFile(QStringLiteral("photo002"), QStringLiteral("p.jpg"), {{photo, std::nullopt}});
    phoneHost.media.preview = [](const QString &) { return std::optional<QByteArray>(jpegLike(5000, 'w')); };
    MediaRouteSeams seams;
    // Imitates a disk that fills up: a write of more than 100 bytes stores the first 100 and then
    // fails, while shorter ones pass through. The 5000-byte thumbnail is large enough to fail.
    seams.cacheWriter = [](int fd, const char *data, qint64 count) -> qint64 {
        if (count > 100) {
            [[maybe_unused]] const ssize_t partial = ::write(fd, data, 100);
            // Set after the partial write, which could otherwise overwrite it.
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size_t(count));
    };
    part->setMediaRouteSeams(seams);
    const KitHttpReply reply = local("/thumbnail?id=photo002");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, jpegLike(5000, 'w'));
    const QDir folder(QFileInfo(cacheOf(QStringLiteral("photo002"))).absolutePath());
    // Hidden files are listed too, so a temporary file whose name starts with a dot would not go
    // unnoticed.
    EXPECT_TRUE(folder.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// ---- "thumbnails_batch" ----

// The record layout, down to its bytes.
TEST_F(ThumbnailRouteTest, BatchRecordLayout)
{
    const QString id = QStringLiteral("abcdefghij0123456789");
    // 70,000 needs all three length bytes, since two reach only 65,535.
    const QByteArray jpeg = jpegLike(70'000, 'b');
    putCache(id, jpeg);
    const KitHttpReply reply
        = phone("POST", "/thumbnails_batch", QByteArray::fromStdString(Json::array({id.toStdString()}).dump()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), QByteArray("application/octet-stream"));
    // A record is one byte for the id's length, the id, three bytes for the picture's length with
    // the highest first, and the picture. The 20 characters give 0x14, and 70,000 is 0x011170.
    // That array needs no explicit size for its first byte, but the later one states 3.
    EXPECT_EQ(reply.body, QByteArray("\x14") + id.toUtf8() + QByteArray("\x01\x11\x70", 3) + jpeg);

    // The limits follow from the length fields: 256 does not fit in one byte, and 16,777,216 is
    // one more than three bytes can hold, while 16,777,215 still fits. Too large a value gives no
    // record rather than a shortened length.
    EXPECT_FALSE(thumbnailBatchRecord(QString(256, QLatin1Char('x')), jpeg));
    EXPECT_FALSE(thumbnailBatchRecord(id, QByteArray(16'777'216, 'x')));
    EXPECT_TRUE(thumbnailBatchRecord(id, QByteArray(16'777'215, 'x')));
}

// Only cached thumbnails get records; the status line shows the count and goes after 10 s.
TEST_F(ThumbnailRouteTest, BatchSkipsWhatIsNotCached)
{
    putCache(QStringLiteral("first001"), jpegLike(600, '1'));
    putCache(QStringLiteral("third003"), jpegLike(600, '3'));
    // Cached, but one byte too long for a record; it is left out without spoiling the rest of the
    // batch.
    putCache(QStringLiteral("hugehuge"), QByteArray(16'777'216, 'h'));
    // Five ids, of which two can be answered: one is not cached, one contains a path step and one
    // is too large.
    const Json ids = Json::array({"first001", "second02", "third003", "../first001", "hugehuge"});
    const KitHttpReply reply = phone("POST", "/thumbnails_batch", QByteArray::fromStdString(ids.dump()));
    EXPECT_EQ(reply.status, 200);
    // Records follow the order of the request with nothing between them, and skipped ids leave no
    // trace.
    EXPECT_EQ(reply.body,
        *thumbnailBatchRecord(QStringLiteral("first001"), jpegLike(600, '1'))
            + *thumbnailBatchRecord(QStringLiteral("third003"), jpegLike(600, '3')));
    EXPECT_EQ(part->phoneStatusText(), QStringLiteral("📦 Miniature: 2/5 (alcune in generazione)"));
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[thumbBatch] richiesta: 5 thumbnail")).size(), 1);
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[thumbBatch] 5 richiesti, 2 trovati in cache")).size(), 1);
    // The text is still there one millisecond before the limit and gone when it is reached.
    clock.advance(kBatchStatusMs - 1);
    EXPECT_TRUE(part->phoneStatusText().has_value());
    clock.advance(1);
    EXPECT_FALSE(part->phoneStatusText().has_value());
}

// A body that is not an array of texts is a server error.
TEST_F(ThumbnailRouteTest, BatchRefusesOtherBodies)
{
    // An object instead of an array, an array with one number in it, and text that is not JSON. A
    // single wrong element refuses the whole body, even though "a" beside it is a text.
    for (const char *body : {R"({"ids":["a"]})", R"(["a", 3])", "not json"}) {
        SCOPED_TRACE(body);
        const KitHttpReply reply = phone("POST", "/thumbnails_batch", body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, QByteArray("Internal Server Error"));
    }
}

} // namespace
