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

class PhoneConnection;

struct HttpHandlers {
    // Answers the refusal, or none to hand the request on.
    std::function<std::optional<ApiReply>(ApiRequest &)> gate;
    std::function<QCoro::Task<ApiReply>(ApiRequest)> handle;
};

// HTTP/1.1 on one phone connection: requests in turn (pipelined ones wait), the
// gate once the headers are in, bodies within their route's limit, replies with
// their length, and the time limits that free a connection a client has left.
class HttpSession final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kHeaderLimitBytes = 64 * 1024;
    static constexpr qint64 kHeaderTimeMs = 30'000;
    static constexpr qint64 kBodyIdleMs = 60'000;
    static constexpr qint64 kKeepAliveIdleMs = 60'000;

    HttpSession(PhoneConnection *connection, ApiListener listener, HttpHandlers handlers, QObject *parent = nullptr);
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
    void newRequest();

    PhoneConnection *m_connection;
    ApiListener m_listener;
    HttpHandlers m_handlers;
    std::unique_ptr<Parser> m_parser;
    Phase m_phase = Phase::Header;
    bool m_scheduled = false;
    bool m_requestStarted = false;
    ApiRequest m_request;
    qint64 m_bodyLimit = 0;
    bool m_keepAlive = true;
    std::function<void()> m_onFullyWritten;
    std::shared_ptr<QIODevice> m_bodyFile;
    qint64 m_bodyFileLeft = 0;
    Timer m_timer;
};

} // namespace corvanta
