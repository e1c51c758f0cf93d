// About 600 MB of phone files (fixed seed) sent to the real transfer listener on
// 127.0.0.1, one connection per command: 150 files of 100 KB to 6 MB whole, and 6 of
// 24 to 40 MB in chunks of 4 MiB, into a fresh catalogue holding the home folder's
// volume. The same request bytes then go over as many TLS connections to a raw sink
// that writes each connection's bytes to a file with one fsync. Prints both rates
// (file bytes per second, from the first request byte to the last reply byte, summed
// over the commands) and their ratio.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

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
#include "kit/bench_phone.h"
#include "kit/kit_phone.h"
#include "phone/phone_host.h"
#include "phone/phone_media_host.h"
#include "phone/phone_part.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::bench;
using corvanta::testing::KitConnection;
using corvanta::testing::KitTls;

namespace {

using Json = nlohmann::ordered_json;

constexpr int kWholeFiles = 150;
constexpr int kChunkedFiles = 6;
constexpr qint64 kChunk = 4LL * 1024 * 1024;
constexpr double kTargetRatio = 0.5;

struct PlannedFile {
    QString name;
    qint64 size = 0;
    bool chunked = false;
    quint64 seed = 0;
};

QList<PlannedFile> plan()
{
    std::mt19937_64 random(20261217);
    QList<PlannedFile> files;
    for (int i = 0; i < kWholeFiles; ++i) {
        const qint64 size = std::uniform_int_distribution<qint64>(100'000, 6'000'000)(random);
        files.append({QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')), size, false, random()});
    }
    for (int i = 0; i < kChunkedFiles; ++i) {
        const qint64 size = std::uniform_int_distribution<qint64>(24'000'000, 40'000'000)(random);
        files.append({QStringLiteral("VID_%1.mp4").arg(i, 4, 10, QLatin1Char('0')), size, true, random()});
    }
    return files;
}

QByteArray contentOf(const PlannedFile &file)
{
    QByteArray bytes(file.size, Qt::Uninitialized);
    std::mt19937_64 random(file.seed);
    qsizetype at = 0;
    while (at + 8 <= bytes.size()) {
        const quint64 value = random();
        std::memcpy(bytes.data() + at, &value, 8);
        at += 8;
    }
    while (at < bytes.size())
        bytes[at++] = char(random());
    bytes[0] = char(0xff);
    return bytes;
}

// The commands that carry one file, as request texts.
QList<QByteArray> requestsFor(const PlannedFile &file, const QByteArray &bytes, const QString &token)
{
    Json description = {{"name", file.name.toStdString()}, {"id", bytesFingerprint(bytes).toStdString()},
        {"size", bytes.size()}, {"folder", file.chunked ? "Clips" : "Camera"}, {"mediaType", file.chunked ? 1 : 0},
        {"created_at", 1'620'000'000'000LL}};
    const Json base = {{"device_id", "phone-1"}, {"token", token.toStdString()}, {"file", description}};
    QList<QByteArray> out;
    if (!file.chunked) {
        Json request = base;
        request["command"] = "send_file";
        request["bytes"] = bytes.toBase64().toStdString();
        out << QByteArray::fromStdString(request.dump());
        return out;
    }
    const qint64 total = (bytes.size() + kChunk - 1) / kChunk;
    for (qint64 i = 0; i < total; ++i) {
        Json request = base;
        request["command"] = "send_file_chunk";
        request["chunk_index"] = i;
        request["total_chunks"] = total;
        request["bytes"] = bytes.mid(i * kChunk, kChunk).toBase64().toStdString();
        out << QByteArray::fromStdString(request.dump());
    }
    return out;
}

// One request on its own TLS connection; the time to the reply's end, and the reply.
double timedSend(quint16 port, const QByteArray &request, QByteArray &reply)
{
    KitConnection c(port, KitTls::Any);
    QElapsedTimer timer;
    timer.start();
    c.write(request);
    c.endSending();
    reply = c.readToEnd(600'000);
    return timer.nsecsElapsed() / 1e6;
}

// A TLS sink: each connection's bytes into a file of their own, one fsync, a short
// reply. Runs on its own thread until stopped.
class RawSink {
public:
    RawSink(SSL_CTX *context, QString folder)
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
    ~RawSink()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        std::vector<char> buffer(1 << 20);
        for (int n = 0; !m_stop; ++n) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            SSL *ssl = SSL_new(m_context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/%1.bin").arg(n));
                const int out = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                for (;;) {
                    const int got = SSL_read(ssl, buffer.data(), int(buffer.size()));
                    if (got <= 0)
                        break;
                    qint64 done = 0;
                    while (done < got)
                        done += ::write(out, buffer.data() + done, size_t(got - done));
                }
                ::fsync(out);
                ::close(out);
                ::unlink(path.constData());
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
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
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
    host.roots = {{1, home.path()}};
    PhonePart part(host);
    listenOnLoopback(part);
    QCoro::waitFor(part.startListeners());
    const QString token = part.issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Bench"));
    const quint16 transfer = part.server().transferPort();
    const QString sinkFolder = home.path() + QStringLiteral("/sink");
    QDir().mkpath(sinkFolder);
    RawSink sink(part.tlsContext().get(), sinkFolder);

    const QList<PlannedFile> files = plan();
    qint64 totalBytes = 0;
    qint64 commands = 0;
    double oursMs = 0;
    double rawMs = 0;
    int failures = 0;
    for (const PlannedFile &file : files) {
        const QByteArray bytes = contentOf(file);
        const QList<QByteArray> requests = requestsFor(file, bytes, token);
        totalBytes += bytes.size();
        for (const QByteArray &request : requests) {
            ++commands;
            QByteArray reply;
            besideLoop([&] { oursMs += timedSend(transfer, request, reply); });
            if (!reply.contains("\"status\":\"ok\""))
                ++failures;
            QByteArray rawReply;
            besideLoop([&] { rawMs += timedSend(sink.port(), request, rawReply); });
        }
    }
    const double mb = totalBytes / 1e6;
    const double oursRate = mb / (oursMs / 1000.0);
    const double rawRate = mb / (rawMs / 1000.0);
    std::printf("files: %lld (%d whole, %d chunked), %.1f MB in %lld commands, %d not ok\n", qint64(files.size()),
        kWholeFiles, kChunkedFiles, mb, commands, failures);
    std::printf("receipt: %.1f MB/s (%.1f s) / raw sink: %.1f MB/s (%.1f s), ratio %.2f (target >= %.1f)\n", oursRate,
        oursMs / 1000.0, rawRate, rawMs / 1000.0, oursRate / rawRate, kTargetRatio);

    QCoro::waitFor(closeCatalogueDatabase(*host.catalogue));
    return failures == 0 ? 0 : 1;
}
