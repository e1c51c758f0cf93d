// Phone file receipt over loopback TLS beside its floor, in one run: the real transfer
// listener takes about 500 MB of photos sent whole (100 files of 1 to 9 MB) and 500 MB
// of videos in chunks of 8 MiB (5 files of 100 MB), each into a fresh catalogue holding
// the home folder's volume. The floor is a raw TLS copy of the same file bytes: a
// server thread with the listener's own TLS context takes each file over one TLS
// connection and stores it durably (written, synced, renamed into place, folder
// synced), the least any receipt must do. Each command is timed from its first byte to
// the last byte of its reply; the two sides alternate file by file. Three rounds; the
// median round is printed with figure, floor, their ratio and the target, with the
// peak memory the receipt added.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <qcoro/qcorotask.h>
#include <sys/socket.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/bench_memory.h"
#include "kit/bench_phone.h"
#include "kit/kit_phone.h"
#include "phone/phone_part.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::bench;
using corvanta::testing::KitConnection;
using corvanta::testing::KitTls;

namespace {

using Json = nlohmann::ordered_json;

// Odd on purpose: main takes the entry at kRounds / 2 of the sorted rounds, which for 3 is index
// 1, the true middle.
constexpr int kRounds = 3;
constexpr int kWholeFiles = 100;
constexpr int kChunkedFiles = 5;
// Not a multiple of kChunk, so the last chunk is a short one: 100,000,000 bytes make 11 full
// chunks and a twelfth of 7,725,312 bytes.
constexpr qint64 kChunkedSize = 100'000'000;
// Counted in file bytes, before base64. A full chunk travels as 11,184,812 characters of text
// inside its JSON request.
constexpr qint64 kChunk = 8LL * 1024 * 1024;
// Receipt rate over floor rate. It decides only the printed word "met" or "MISSED"; the exit code
// does not depend on it.
constexpr double kTargetRatio = 0.8;

// Carries the seed in place of the content, so a whole round can be planned in little memory and
// each file built by contentOf when its turn comes.
struct PlannedFile {
    QString name;
    qint64 size = 0;
    quint64 seed = 0;
};

// Each round and kind has its own seed: round 0 adds 0 for whole files and 1 for chunked, round 1
// adds 2 and 3. A rerun therefore sends the same files, and no round repeats the stream of
// another.
QList<PlannedFile> plan(int round, bool chunked)
{
    std::mt19937_64 random(20261218 + round * 2 + (chunked ? 1 : 0));
    QList<PlannedFile> files;
    const int count = chunked ? kChunkedFiles : kWholeFiles;
    for (int i = 0; i < count; ++i) {
        // Only whole files draw a size. Sizes spread evenly over 1 to 9 MB average 5 MB, which
        // brings 100 files to about 500 MB.
        const qint64 size = chunked ? kChunkedSize : std::uniform_int_distribution<qint64>(1'000'000, 9'000'000)(random);
        // The round is part of the name, as in IMG_0_0007.jpg or VID_2_0004.mp4, so names do not
        // recur from one round to the next.
        const QString name = QStringLiteral("%1_%2_%3.%4")
                                 .arg(chunked ? QStringLiteral("VID") : QStringLiteral("IMG"))
                                 .arg(round)
                                 .arg(i, 4, 10, QLatin1Char('0'))
                                 .arg(chunked ? QStringLiteral("mp4") : QStringLiteral("jpg"));
        files.append({name, size, random()});
    }
    return files;
}

// Rebuilds the same bytes from the seed each time. The size must be at least 1, because the first
// byte is set unconditionally.
QByteArray contentOf(const PlannedFile &file)
{
    // Zeroing up to 100 MB first would be wasted work: the two loops below overwrite every byte.
    QByteArray bytes(file.size, Qt::Uninitialized);
    std::mt19937_64 random(file.seed);
    qsizetype at = 0;
    while (at + 8 <= bytes.size()) {
        const quint64 value = random();
        std::memcpy(bytes.data() + at, &value, 8);
        at += 8;
    }
    // The 0 to 7 bytes that do not fill a word. For 1,000,003 bytes the loop above writes 125,000
    // words and this one the last 3 bytes.
    while (at < bytes.size())
        bytes[at++] = char(random());
    bytes[0] = char(0xff);
    return bytes;
}

// The commands that carry one file, as request texts.
QList<QByteArray> requestsFor(const PlannedFile &file, const QByteArray &bytes, const QString &token, bool chunked)
{
    // The id is taken over the complete file, also for chunked sending, so every chunk of a file
    // carries the same description.
    const Json description = {{"name", file.name.toStdString()}, {"id", bytesFingerprint(bytes).toStdString()},
        {"size", bytes.size()}, {"folder", chunked ? "Clips" : "Camera"}, {"mediaType", chunked ? 1 : 0},
        {"created_at", 1'620'000'000'000LL}};
    const Json base = {{"device_id", "phone-1"}, {"token", token.toStdString()}, {"file", description}};
    QList<QByteArray> out;
    if (!chunked) {
        Json request = base;
        request["command"] = "send_file";
        // JSON cannot hold raw bytes, hence base64, which makes the text a third longer than the
        // file. The floor sends the bare bytes, so this overhead counts against the receipt.
        request["bytes"] = bytes.toBase64().toStdString();
        out << QByteArray::fromStdString(request.dump());
        return out;
    }
    // Rounds up so that a partial last chunk is counted: 100,000,000 bytes give 12.
    const qint64 total = (bytes.size() + kChunk - 1) / kChunk;
    for (qint64 i = 0; i < total; ++i) {
        Json request = base;
        request["command"] = "send_file_chunk";
        // Counts from 0, so a file of 12 chunks uses 0 to 11.
        request["chunk_index"] = i;
        request["total_chunks"] = total;
        // mid() stops at the end of the data, which gives the last chunk its shorter length
        // without a special case.
        request["bytes"] = bytes.mid(i * kChunk, kChunk).toBase64().toStdString();
        out << QByteArray::fromStdString(request.dump());
    }
    return out;
}

// One request on its own TLS connection: the time to the reply's end, the reply and
// the suite the connection used.
double timedSend(quint16 port, const QByteArray &request, QByteArray &reply, QString &suite)
{
    // Started before the connection object exists, so the cost of connecting is inside the figure
    // for both sides. A chunked file pays it once per chunk, the floor once per file.
    QElapsedTimer timer;
    timer.start();
    KitConnection c(port, KitTls::Any);
    suite = c.cipher();
    c.write(request);
    // RawTlsCopy answers only after SSL_read has no more to give, so sending must be ended before
    // the reply is waited for.
    c.endSending();
    reply = c.readToEnd(600'000);
    return timer.nsecsElapsed() / 1e6;
}

// The floor: each connection's bytes stored as a copy tool stores a file, over TLS with
// the listener's own context. Runs on its own thread until stopped.
class RawTlsCopy {
public:
    // Binds to port 0, lets the system choose, and reads the choice back with getsockname. The
    // thread starts last, when the socket and port it depends on are set. The context is borrowed
    // and must outlive this object.
    RawTlsCopy(SSL_CTX *context, QString folder)
        : m_context(context)
        , m_folder(std::move(folder))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawTlsCopy()
    {
        // The order matters: the flag is set first, then shutdown wakes a thread blocked in
        // accept4, and join waits for serve() to return. Destroying a std::thread that is still
        // joinable would end the process.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    quint16 port() const { return m_port; }

private:
    // Takes one connection at a time. The reply goes out only after the file, its rename and the
    // folder have been synced, so the client's timing includes the whole durable store.
    void serve()
    {
        std::vector<char> buffer(1 << 20);
        const QByteArray folder = QFile::encodeName(m_folder);
        // The counter runs on across rounds, so a file name is never used twice and O_EXCL below
        // does not meet an old file.
        for (int n = 0; !m_stop; ++n) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Also the normal way out: the destructor's shutdown makes accept4 fail.
            if (fd < 0)
                return;
            SSL *ssl = SSL_new(m_context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                const QByteArray part = folder + "/.copy" + QByteArray::number(n);
                const QByteArray path = folder + "/copy" + QByteArray::number(n);
                const int out = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                for (;;) {
                    const int got = SSL_read(ssl, buffer.data(), int(buffer.size()));
                    if (got <= 0)
                        break;
                    // write may accept fewer bytes than offered, so the rest is offered again from
                    // where it stopped.
                    for (qint64 done = 0; done < got;)
                        done += ::write(out, buffer.data() + done, size_t(got - done));
                }
                ::fsync(out);
                ::close(out);
                ::rename(part.constData(), path.constData());
                // Syncing the file does not cover its new name; the rename becomes durable only
                // when the folder is synced.
                const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ::fsync(dir);
                ::close(dir);
                // The 15 is the length of this text without its terminating zero. runRound
                // searches the replies of both sides for the same words.
                SSL_write(ssl, "{\"status\":\"ok\"}", 15);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX *m_context;
    QString m_folder;
    int m_listener = -1;
    quint16 m_port = 0;
    // Atomic because the destructor sets it on one thread while serve() reads it on another.
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// Sums over all files of one round. With 500 MB, 4,000 ms for the receipt and 2,500 ms for the
// floor, the rates are 125 and 200 MB/s and the ratio 0.625.
struct Round {
    // File bytes in units of 1,000,000, the same for both sides; the base64 growth is not counted
    // as data.
    double mb = 0;
    double oursMs = 0;
    double rawMs = 0;
    // Counts replies without an ok status from either side, each chunk separately.
    int failures = 0;
    qint64 peakAddedKiB = 0;
    QString oursSuite;
    QString rawSuite;
    double oursRate() const { return mb / (oursMs / 1000.0); }
    double rawRate() const { return mb / (rawMs / 1000.0); }
    double ratio() const { return oursRate() / rawRate(); }
};

// Building the content and the request texts happens outside the timed calls. Alternating within
// each file lets slow drifts of the machine fall on both sides alike.
Round runRound(int round, bool chunked, quint16 transfer, RawTlsCopy &raw, const QString &token)
{
    Round out;
    // Reset before the baseline is read, so that a higher peak from an earlier round does not hide
    // this one's.
    resetPeak();
    const qint64 before = peakKiB();
    for (const PlannedFile &file : plan(round, chunked)) {
        const QByteArray bytes = contentOf(file);
        const QList<QByteArray> requests = requestsFor(file, bytes, token, chunked);
        out.mb += bytes.size() / 1e6;
        QByteArray rawReply;
        besideLoop([&] { out.rawMs += timedSend(raw.port(), bytes, rawReply, out.rawSuite); });
        if (!rawReply.contains("\"status\":\"ok\""))
            ++out.failures;
        // Chunks go in index order, each sent only after the reply to the one before.
        for (const QByteArray &request : requests) {
            QByteArray reply;
            besideLoop([&] { out.oursMs += timedSend(transfer, request, reply, out.oursSuite); });
            if (!reply.contains("\"status\":\"ok\""))
                ++out.failures;
        }
    }
    out.peakAddedKiB = peakKiB() - before;
    return out;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QStringLiteral("?");
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "no temporary home\n");
        return 2;
    }
    // Set before the application, the log and the catalogue are created, so that they find the
    // temporary home and not the user's own.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    QCoreApplication app(argc, argv);
    LogService::initSync();

    BenchPhoneHost host;
    host.catalogue = std::make_shared<CatalogueDatabase>();
    QCoro::waitFor(executeSql(*host.catalogue,
        QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Home', '', ?)"),
        sqlArgs(home.path())));
    // The id 1 must match the volume row inserted above.
    host.roots = {{1, home.path()}};
    PhonePart part(host);
    listenOnLoopback(part);
    QCoro::waitFor(part.startListeners());
    // Issued for the same device id that requestsFor puts into every request.
    const QString token = part.issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Bench"));
    const quint16 transfer = part.server().transferPort();
    const QString copies = home.path() + QStringLiteral("/copies");
    QDir().mkpath(copies);
    // Declared after part, so it is destroyed first and its thread has stopped using the TLS
    // context before part goes.
    RawTlsCopy raw(part.tlsContext().get(), copies);
    const QString received = home.path() + QStringLiteral("/Pictures");

    int failures = 0;
    for (const bool chunked : {false, true}) {
        QList<Round> rounds;
        for (int round = 0; round < kRounds; ++round) {
            rounds << runRound(round, chunked, transfer, raw, token);
            failures += rounds.last().failures;
            std::printf("  %s round %d: receipt %.1f MB/s, raw TLS copy %.1f MB/s, ratio %.2f, peak +%lld KiB "
                        "(load %s)\n",
                chunked ? "chunks" : "whole", round + 1, rounds.last().oursRate(), rounds.last().rawRate(),
                rounds.last().ratio(), rounds.last().peakAddedKiB, qPrintable(loadAverage()));
            // The next round starts on an empty disk as this one did.
            QDir(received).removeRecursively();
            // The server thread opens its files in this folder, so it is made again at once,
            // before the next round connects.
            QDir(copies).removeRecursively();
            QDir().mkpath(copies);
        }
        // Sorted by ratio, so all the figures printed below come from one and the same round and
        // are not separate medians. Ratios of 0.9, 0.7 and 0.8 select the 0.8 round.
        std::sort(rounds.begin(), rounds.end(), [](const Round &a, const Round &b) { return a.ratio() < b.ratio(); });
        const Round &median = rounds.at(kRounds / 2);
        std::printf("%s: %.0f MB; receipt %.1f MB/s (%.2f s), floor (raw TLS copy) %.1f MB/s (%.2f s); "
                    "ratio %.2f, target >= %.1f: %s; suites %s / %s; peak memory +%lld KiB; median of %d\n",
            chunked ? "8 MiB chunks" : "whole files", median.mb, median.oursRate(), median.oursMs / 1000.0,
            median.rawRate(), median.rawMs / 1000.0, median.ratio(), kTargetRatio,
            median.ratio() >= kTargetRatio ? "met" : "MISSED", qPrintable(median.oursSuite),
            qPrintable(median.rawSuite), median.peakAddedKiB, kRounds);
    }
    std::printf("load average: %s; %d commands not ok\n", qPrintable(loadAverage()), failures);

    QCoro::waitFor(closeCatalogueDatabase(*host.catalogue));
    // Only failed commands make the exit code 1; a missed target is printed and leaves it at 0.
    return failures == 0 ? 0 : 1;
}
