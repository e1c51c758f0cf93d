#pragma once

#include <QFile>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "phone/api_types.h"
#include "platform/clock.h"

namespace corvanta {

class LogThrottle;
class PhoneConnection;

struct HttpHandlers {
    // Answers the refusal, or none to hand the request on.
    std::function<std::optional<ApiReply>(ApiRequest &)> gate;
    std::function<QCoro::Task<ApiReply>(ApiRequest)> handle;
};

// HTTP/1.1 on one phone connection: requests in turn (pipelined ones wait), the
// gate once the headers are in, bodies within their route's limit, replies with
// their length, and the time limits that free a connection a client has left or
// trickles into. A connection that has not shown credentials (a paired phone's
// headers, or the program's own loopback secret) serves one request and closes.
class HttpSession final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kHeaderLimitBytes = 64 * 1024;
    // The whole headers, from the connection's start (its TLS handshake included), or
    // from the first byte of a later request on a kept connection.
    static constexpr qint64 kHeaderTimeMs = 10'000;
    // A body must keep this pace: its deadline starts kBodyGraceMs after the headers
    // and moves on one second for each kBodyMinBytesPerSecond that arrive.
    static constexpr qint64 kBodyGraceMs = 30'000;
    static constexpr qint64 kBodyMinBytesPerSecond = 16 * 1024;
    static constexpr qint64 kBodyIdleMs = 60'000;
    static constexpr qint64 kKeepAliveIdleMs = 60'000;

    HttpSession(PhoneConnection *connection, ApiListener listener, HttpHandlers handlers, LogThrottle &strangerLog,
        QObject *parent = nullptr);
    ~HttpSession() override;

signals:
    void finished();

private:
    struct Parser;
    enum class Phase {
        Header,
        Body,
        Serving,
        Writing,
        Closing
    };

    void process();
    void schedule();
    bool readHeader();
    void onHeaderDone();
    bool readBody();
    void dispatch(bool closeAfter);
    QCoro::Task<> serve(ApiRequest request, bool keepAlive);
    void sendReply(ApiReply reply, bool keepAlive);
    void onFlushed();
    void refuse(const QString &reason);
    void closeSilently(const QString &reason);
    void armTimer(qint64 ms, const QString &reason);
    void armBodyTimer();
    void newRequest();
    void logRefusal(const QString &reason);

    PhoneConnection *m_connection;
    ApiListener m_listener;
    HttpHandlers m_handlers;
    LogThrottle &m_strangerLog;
    std::unique_ptr<Parser> m_parser;
    Phase m_phase = Phase::Header;
    bool m_scheduled = false;
    bool m_requestStarted = false;
    ApiRequest m_request;
    qint64 m_bodyLimit = 0;
    qint64 m_bodyStartedAt = 0;
    qint64 m_bodyReceived = 0;
    bool m_keepAlive = true;
    bool m_headOnly = false;
    std::function<void()> m_onFullyWritten;
    std::shared_ptr<QIODevice> m_bodyFile;
    qint64 m_bodyFileLeft = 0;
    Timer m_timer;
};

} // namespace corvanta
