#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "kit/run_task.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvanta::testing {

// A phone for the tests: blocking client calls, meant to run on their own thread
// (besideLoop) while the test's thread spins the event loop for the server.
enum class KitTls {
    None,
    Any,
    V1_2,
    V1_3
};

struct KitHttpReply {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool keepAlive = true;
    std::optional<QByteArray> header(const QByteArray &name) const;
};

class KitConnection {
public:
    // Connects from `source` (127.0.0.2 is not loopback to the server's gate), offering
    // only `tls12Ciphers` for TLS 1.2 when given (OpenSSL's cipher list form).
    KitConnection(quint16 port, KitTls tls = KitTls::None, const QByteArray &source = "127.0.0.1",
        const QByteArray &tls12Ciphers = {});
    ~KitConnection();
    KitConnection(const KitConnection &) = delete;
    KitConnection &operator=(const KitConnection &) = delete;

    bool ok() const { return m_ok; }
    const QString &error() const { return m_error; }
    // SHA-256 of the server certificate's DER, lower-case hex.
    QString peerFingerprint() const;
    QString tlsVersion() const;
    // The negotiated suite's OpenSSL name.
    QString cipher() const;

    bool write(const QByteArray &bytes);
    // Ends the sending side: TLS close_notify, or a bare end of the TCP stream.
    void endSending(bool closeNotify = true);
    // Reads until the server ends its side (or the limit passes).
    QByteArray readToEnd(int limitMs = 10'000);
    // Reads one HTTP reply.
    std::optional<KitHttpReply> readReply(int limitMs = 10'000);
    // Reads some bytes, at most `max`; empty at the end or after the limit.
    QByteArray readSome(qsizetype max, int limitMs = 10'000);
    // True once the server has ended its side (no data pending).
    bool waitEnded(int limitMs = 10'000);
    // Ends the connection with a reset.
    void reset();

    static QByteArray request(const QByteArray &method, const QByteArray &target,
        const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = {}, bool close = false);

private:
    // Up to `max` bytes, waiting at most limitMs; 0 at the end, -1 on timeout or error.
    qsizetype readInto(char *buffer, qsizetype max, int limitMs);
    qsizetype readSocket(char *buffer, qsizetype max, int limitMs);

    int m_fd = -1;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    bool m_ok = false;
    QString m_error;
    QByteArray m_pending; // read, not yet handed out
};

// Sends one datagram to 127.0.0.1:port; answers the reply, if one comes within the limit.
std::optional<QByteArray> udpPing(quint16 port, const QByteArray &payload, int limitMs = 500);

// Serves the event loop until the worker is done, however long that takes: a join while
// the loop stands would block a client the server no longer reads (a slow machine is not
// a failure; a hung test meets ctest's time-out).
inline void spinWhileRunning(const std::atomic<bool> &done)
{
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs fn on its own thread while this thread spins the event loop; answers fn's value.
template<typename F>
auto besideLoop(F fn) -> decltype(fn())
{
    using T = decltype(fn());
    std::atomic<bool> done = false;
    if constexpr (std::is_void_v<T>) {
        std::thread worker([&] {
            fn();
            done = true;
        });
        spinWhileRunning(done);
        worker.join();
    } else {
        std::optional<T> value;
        std::thread worker([&] {
            value.emplace(fn());
            done = true;
        });
        spinWhileRunning(done);
        worker.join();
        return std::move(*value);
    }
}

// One request on a new connection, from a thread beside the loop; the reply, if one came.
inline std::optional<KitHttpReply> exchangeBesideLoop(
    quint16 port, KitTls tls, const QByteArray &request, int limitMs = 10'000, const QByteArray &source = "127.0.0.1")
{
    return besideLoop([&]() -> std::optional<KitHttpReply> {
        KitConnection c(port, tls, source);
        if (!c.ok() || !c.write(request))
            return std::nullopt;
        return c.readReply(limitMs);
    });
}

} // namespace corvanta::testing
