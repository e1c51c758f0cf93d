/*
 * Runs one HTTP/1.1 connection as a state machine driven by the connection's signals. Arriving
 * data queues process(), which feeds the input buffer to the parser, headers first and body after.
 * Once the headers are in, the gate may answer at once; otherwise dispatch() hands the finished
 * request to a handler coroutine, whose reply comes back through sendReply(). Bodies read from a
 * file or device go out piece by piece from onFlushed(), which at the end either starts the next
 * request or closes. m_phase decides which step may act, and the one m_timer carries the deadline
 * of the current wait.
 */
#include "phone/http_session.h"

#include <QPointer>
#include <QStringDecoder>

#include <utility>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "core/detached.h"
#include "core/log_service.h"
#include "phone/api_router.h"
#include "phone/log_throttle.h"
#include "phone/phone_connection.h"

namespace corvanta {

namespace http = boost::beast::http;

struct HttpSession::Parser {
    http::request_parser<http::string_body> parser;
};

namespace {

constexpr qint64 kFileChunk = 1 << 20;

template<class Message>
QByteArray serializeHeader(Message &message)
{
    // Splitting makes the serializer stop after the header, so the loop has a definite end. Each
    // run of buffers must be consumed, or next() would offer the same bytes again.
    http::serializer<false, typename Message::body_type, typename Message::fields_type> serializer(message);
    serializer.split(true);
    QByteArray out;
    boost::beast::error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](boost::beast::error_code &, const auto &buffers) {
            for (const auto &buffer : boost::beast::buffers_range_ref(buffers))
                out.append(static_cast<const char *>(buffer.data()), qsizetype(buffer.size()));
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return out;
}

// The length and the keep-alive state are set after the reply's own headers, so they win over a
// Content-Length or Connection given there. set() replaces, so a header name listed twice keeps
// its last value.
QByteArray replyHeader(const ApiReply &reply, qint64 length, bool keepAlive)
{
    http::response<http::empty_body> message;
    message.version(11);
    message.result(unsigned(reply.status));
    if (!reply.contentType.isEmpty())
        message.set(http::field::content_type, reply.contentType.toStdString());
    for (const auto &[name, value] : reply.headers)
        message.set(name.toStdString(), value.toStdString());
    message.content_length(quint64(length));
    message.keep_alive(keepAlive);
    return serializeHeader(message);
}

QByteArray continueHeader()
{
    http::response<http::empty_body> message;
    message.version(11);
    message.result(http::status::continue_);
    return serializeHeader(message);
}

QByteArray bytesOf(boost::beast::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Splits before decoding, so an encoded '&' or '=' stays part of its value. "a=1%2B2&b&c=x+y"
// gives a = "1+2", b with a null string and c = "x y". Only the first '=' separates: "k=a=b" gives
// k = "a=b".
QList<QPair<QString, QString>> decodeQuery(const QByteArray &raw)
{
    QList<QPair<QString, QString>> out;
    for (const QByteArray &pair : raw.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        // The plus signs become spaces before the percent decoding; the other way round, a "%2B"
        // would end up as a space too.
        auto decode = [](QByteArray part) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        if (equals < 0)
            out.append({decode(pair), QString()});
        else
            out.append({decode(pair.left(equals)), decode(pair.mid(equals + 1))});
    }
    return out;
}

QString decodeBodyText(const QByteArray &body, const QByteArray &contentType)
{
    // The search runs on a lowercased copy, which has the same length, so the offset also fits the
    // original. The 8 skips "charset=" itself.
    const qsizetype at = contentType.toLower().indexOf("charset=");
    if (at >= 0) {
        QByteArray charset = contentType.mid(at + 8);
        const qsizetype end = charset.indexOf(';');
        if (end >= 0)
            charset.truncate(end);
        charset = charset.trimmed();
        if (charset.size() > 1 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        // A charset the decoder does not know leaves it invalid, and the text is then read as
        // UTF-8, as it is when none is named.
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

} // namespace

HttpSession::HttpSession(
    PhoneConnection *connection, ApiListener listener, HttpHandlers handlers, LogThrottle &strangerLog, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_listener(listener)
    , m_handlers(std::move(handlers))
    , m_strangerLog(strangerLog)
{
    connection->setParent(this);
    newRequest();
    // Marked as started so that the first byte does not arm the header timer again: the first
    // request's ten seconds run from here, handshake included.
    m_requestStarted = true;
    armTimer(kHeaderTimeMs, QStringLiteral("nessuna richiesta entro 10 s"));
    connect(connection, &PhoneConnection::ready, this, [this] { schedule(); });
    connect(connection, &PhoneConnection::handshakeFailed, this, [this](const QString &error) { logRefusal(error); });
    connect(connection, &PhoneConnection::readyRead, this, &HttpSession::schedule);
    connect(connection, &PhoneConnection::peerFinished, this, &HttpSession::schedule);
    connect(connection, &PhoneConnection::flushed, this, &HttpSession::onFlushed);
    connect(connection, &PhoneConnection::closed, this, [this] {
        m_timer.stop();
        emit finished();
    });
}

HttpSession::~HttpSession() = default;

// Several signals in a row cost one queued run. process() clears the flag before it reads, so data
// signalled during a run queues another.
void HttpSession::schedule()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(this, &HttpSession::process, Qt::QueuedConnection);
}

// A Beast parser handles a single message, so each request gets a new one. Bytes of a following
// request are not lost by this: they are still in the connection's input buffer.
void HttpSession::newRequest()
{
    m_parser = std::make_unique<Parser>();
    m_parser->parser.header_limit(std::uint32_t(kHeaderLimitBytes));
    // The route's limit is set once the headers say which route it is.
    m_parser->parser.body_limit(boost::none);
    m_phase = Phase::Header;
    m_requestStarted = false;
    m_request = ApiRequest();
    m_bodyFile.reset();
    m_onFullyWritten = nullptr;
    m_headOnly = false;
}

void HttpSession::armTimer(qint64 ms, const QString &reason)
{
    m_timer.startSingleShot(ms, [this, reason] { closeSilently(reason); });
}

void HttpSession::process()
{
    m_scheduled = false;
    if (!m_connection->isReady())
        return;
    // The readers return true only when another pass can make progress. Once a request is being
    // served or answered the loop ends, and pipelined bytes stay in the input until newRequest()
    // goes back to the header phase.
    for (;;) {
        if (m_phase == Phase::Header) {
            if (!readHeader())
                return;
        } else if (m_phase == Phase::Body) {
            if (!readBody())
                return;
        } else {
            return;
        }
    }
}

bool HttpSession::readHeader()
{
    QByteArray &input = m_connection->input();
    if (input.isEmpty()) {
        if (m_connection->peerEnded()) {
            m_phase = Phase::Closing;
            m_timer.stop();
            m_connection->close();
        }
        return false;
    }
    // On a kept connection the first byte replaces the idle limit with the header limit. Later
    // bytes do not extend it, so headers sent in a trickle still run out of time.
    if (!m_requestStarted) {
        m_requestStarted = true;
        armTimer(kHeaderTimeMs, QStringLiteral("intestazioni non complete entro 10 s"));
    }
    boost::beast::error_code ec;
    const std::size_t used
        = m_parser->parser.put(boost::asio::buffer(input.constData(), std::size_t(input.size())), ec);
    // The parser takes only what it could use. An incomplete rest stays in the buffer and is
    // offered again together with the bytes that follow.
    input.remove(0, qsizetype(used));
    m_connection->inputTaken();
    if (ec == http::error::need_more) {
        if (m_connection->peerEnded())
            closeSilently(QStringLiteral("richiesta interrotta"));
        return false;
    }
    if (ec) {
        refuse(QString::fromStdString(ec.message()));
        return false;
    }
    // No error and no complete header: go round again only if bytes were taken, since otherwise
    // the loop would spin on the same input.
    if (!m_parser->parser.is_header_done())
        return used > 0;
    onHeaderDone();
    // The phase is Body only if a body is still to be read; a refusal has moved it to Writing and
    // a request without a body to Serving.
    return m_phase == Phase::Body;
}

void HttpSession::onHeaderDone()
{
    auto &parser = m_parser->parser;
    const auto &message = parser.get();
    const QByteArray target = bytesOf(message.target());
    const qsizetype question = target.indexOf('?');
    // "/a/b?x=1" gives the path "a/b" and the query x = "1". One leading slash is dropped, and the
    // path keeps its percent escapes here.
    QByteArray rawPath = question < 0 ? target : target.left(question);
    if (rawPath.startsWith('/'))
        rawPath.remove(0, 1);

    m_request.method = bytesOf(message.method_string());
    m_request.path = QString::fromUtf8(rawPath);
    m_request.query = question < 0 ? QList<QPair<QString, QString>>() : decodeQuery(target.mid(question + 1));
    for (const auto &field : message)
        m_request.headers.append({bytesOf(field.name_string()), bytesOf(field.value())});
    m_request.peer = m_connection->peerAddress();
    m_request.listener = m_listener;
    m_request.localPort = m_connection->localPort();
    m_bodyLimit = apiBodyLimit(m_request.path, m_request.method);
    // Remembered apart from the request, which dispatch() moves away before the reply is built.
    m_headOnly = m_request.method == "HEAD";

    const boost::optional<std::uint64_t> declared = parser.content_length();
    // The gate gets the request by reference and may fill in the fields tested next. It runs
    // before any body is read, so a refusal does not wait for an upload.
    std::optional<ApiReply> refusal = m_handlers.gate ? m_handlers.gate(m_request) : std::nullopt;
    if (!refusal && (m_request.verifiedDeviceId || m_request.ownPage))
        m_connection->markVerified();
    // A stranger's connection carries one request: it cannot hold a slot by asking
    // again and again.
    m_keepAlive = parser.keep_alive() && m_connection->isVerified();
    if (refusal) {
        m_timer.stop();
        // The connection must close here: a body may still be on its way, and its bytes would be
        // parsed as the next request.
        sendReply(std::move(*refusal), false);
        return;
    }
    // A body declared too long still reaches the handler, marked unreadable and empty, so the
    // route words its own answer. The unread bytes make closing necessary afterwards.
    if (declared && qint64(*declared) > m_bodyLimit) {
        m_request.bodyUnreadable = true;
        dispatch(true);
        return;
    }
    // A chunked body declares no length, so the parser must enforce the limit while reading;
    // readBody() handles the error it reports.
    parser.body_limit(std::uint64_t(m_bodyLimit));
    // Without a body no more input may ever come, so the request goes on at once instead of
    // waiting in readBody().
    if (parser.is_done()) {
        dispatch(false);
        return;
    }
    // Such a client holds its body back until this interim answer, which is sent only after the
    // gate and the declared length have passed. Its flush does not count as a finished reply,
    // because onFlushed() acts only in the Writing phase.
    if (m_request.header(QByteArrayLiteral("expect"))
            .value_or(QByteArray())
            .compare("100-continue", Qt::CaseInsensitive)
        == 0)
        m_connection->write(continueHeader());
    m_phase = Phase::Body;
    m_bodyStartedAt = clock().monotonicMs();
    m_bodyReceived = 0;
    armBodyTimer();
}

void HttpSession::armBodyTimer()
{
    const qint64 now = clock().monotonicMs();
    // Each 16384 bytes received buy one second. After 1,638,400 bytes the deadline is 30 + 100 =
    // 130 s from the start: at 50 s there are 80 s left, so the 60 s idle limit applies; at 100 s
    // only 30 s are left, and those are armed.
    const qint64 paced = m_bodyStartedAt + kBodyGraceMs + m_bodyReceived * 1000 / kBodyMinBytesPerSecond - now;
    if (paced <= 0) {
        closeSilently(QStringLiteral("corpo troppo lento"));
        return;
    }
    if (paced < kBodyIdleMs)
        armTimer(paced, QStringLiteral("corpo troppo lento"));
    else
        armTimer(kBodyIdleMs, QStringLiteral("corpo fermo da 60 s"));
}

bool HttpSession::readBody()
{
    QByteArray &input = m_connection->input();
    if (input.isEmpty()) {
        if (m_connection->peerEnded())
            closeSilently(QStringLiteral("corpo interrotto"));
        return false;
    }
    auto &parser = m_parser->parser;
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(input.constData(), std::size_t(input.size())), ec);
    input.remove(0, qsizetype(used));
    m_connection->inputTaken();
    m_bodyReceived += qint64(used);
    // The limit was passed while reading. The handler still answers, without a body, and the
    // connection closes because the rest was not read.
    if (ec == http::error::body_limit) {
        m_request.bodyUnreadable = true;
        dispatch(true);
        return false;
    }
    if (ec && ec != http::error::need_more) {
        refuse(QString::fromStdString(ec.message()));
        return false;
    }
    // Input beyond the end of this body belongs to the next request and stays in the buffer.
    if (!ec && parser.is_done()) {
        dispatch(false);
        return false;
    }
    if (ec == http::error::need_more && m_connection->peerEnded() && input.isEmpty()) {
        closeSilently(QStringLiteral("corpo interrotto"));
        return false;
    }
    armBodyTimer();
    // armBodyTimer() may itself have closed the connection for being too slow, so the phase has to
    // be looked at again.
    if (ec == http::error::need_more || m_phase != Phase::Body)
        return false;
    return used > 0;
}

// Hands the request over and leaves the parser spent, as release() moves the message out of it;
// newRequest() must run before anything is parsed again. The timer stops here, so no time limit of
// this class covers the handler.
void HttpSession::dispatch(bool closeAfter)
{
    m_timer.stop();
    if (!m_request.bodyUnreadable) {
        std::string body = m_parser->parser.release().body();
        m_request.body = QByteArray::fromStdString(body);
        m_request.bodyText = decodeBodyText(
            m_request.body, m_request.header(QByteArrayLiteral("content-type")).value_or(QByteArray()));
    }
    m_phase = Phase::Serving;
    ApiRequest request = std::move(m_request);
    m_request = ApiRequest();
    runDetached(serve(std::move(request), m_keepAlive && !closeAfter));
}

QCoro::Task<> HttpSession::serve(ApiRequest request, bool keepAlive)
{
    // The session may be deleted while the handler is awaited, so after the wait members are
    // reached only through this guarded pointer.
    QPointer<HttpSession> self(this);
    ApiReply reply;
    try {
        QCoro::Task<ApiReply> handling = m_handlers.handle(std::move(request));
        reply = co_await std::move(handling);
    } catch (...) {
        reply = serverErrorReply();
    }
    // A client gone meanwhile gets nothing.
    if (!self || !self->m_connection->isReady())
        co_return;
    self->sendReply(std::move(reply), keepAlive);
}

// Sources are tried in the order device, file, blocks, plain bytes. A reply with a device or file
// must leave its plain body empty: the length counts the file alone, while the plain body is still
// written after the header.
void HttpSession::sendReply(ApiReply reply, bool keepAlive)
{
    m_phase = Phase::Writing;
    m_keepAlive = keepAlive;
    m_bodyFile.reset();
    m_bodyFileLeft = 0;
    if (reply.bodyDevice) {
        m_bodyFile = std::move(reply.bodyDevice);
        m_bodyFileLeft = reply.bodyFileLength;
    } else if (!reply.bodyFile.isEmpty()) {
        auto file = std::make_shared<QFile>(reply.bodyFile);
        // Checked before the header goes out, while the answer can still become an error. A file
        // longer than promised is fine, since only the promised length is sent.
        if (file->open(QIODevice::ReadOnly) && file->size() >= reply.bodyFileLength) {
            m_bodyFile = std::move(file);
            m_bodyFileLeft = reply.bodyFileLength;
        } else {
            reply = serverErrorReply();
        }
    }
    // Taken after the file check, so a reply replaced by the error one does not report its content
    // as delivered.
    m_onFullyWritten = std::move(reply.onFullyWritten);
    if (std::exchange(m_headOnly, false)) {
        // The length the body would have, and no body.
        qint64 length = m_bodyFile ? m_bodyFileLeft : reply.body.size();
        if (!m_bodyFile && !reply.bodyBlocks.isEmpty()) {
            length = 0;
            for (const SharedBytes &block : std::as_const(reply.bodyBlocks))
                length += block.bytes.size();
        }
        m_bodyFile.reset();
        m_bodyFileLeft = 0;
        // No body is delivered, so the callback that stands for a complete delivery is dropped.
        m_onFullyWritten = nullptr;
        m_connection->write(replyHeader(reply, length, keepAlive));
        return;
    }
    if (!m_bodyFile && !reply.bodyBlocks.isEmpty()) {
        qint64 length = 0;
        for (const SharedBytes &block : std::as_const(reply.bodyBlocks))
            length += block.bytes.size();
        // The header travels as the first block, which avoids joining the large blocks into one
        // buffer. Its byte array owns its memory, so it needs no separate owner.
        reply.bodyBlocks.prepend(SharedBytes{replyHeader(reply, length, keepAlive), nullptr});
        m_connection->write(reply.bodyBlocks);
        return;
    }
    const qint64 length = m_bodyFile ? m_bodyFileLeft : reply.body.size();
    m_connection->write(replyHeader(reply, length, keepAlive) + reply.body);
}

// The next piece is read only when the output is empty, so a large file never sits in memory
// whole: 2.5 MiB go out as 1, 1 and 0.5 MiB. The flush after the last piece completes the reply.
void HttpSession::onFlushed()
{
    if (m_phase != Phase::Writing || m_connection->pendingOutput() > 0)
        return;
    if (m_bodyFile && m_bodyFileLeft > 0) {
        const QByteArray chunk = m_bodyFile->read(qMin(kFileChunk, m_bodyFileLeft));
        if (chunk.isEmpty()) {
            // The promised length can no longer be kept.
            m_phase = Phase::Closing;
            m_connection->abort();
            return;
        }
        m_bodyFileLeft -= chunk.size();
        m_connection->write(chunk);
        return;
    }
    m_bodyFile.reset();
    if (auto done = std::exchange(m_onFullyWritten, nullptr))
        done();
    if (m_keepAlive) {
        newRequest();
        armTimer(kKeepAliveIdleMs, QString());
        // A pipelined request may already be in the buffer, and no new signal would announce it.
        schedule();
    } else {
        m_phase = Phase::Closing;
        m_connection->close();
    }
}

void HttpSession::logRefusal(const QString &reason)
{
    const QString line
        = QStringLiteral("[HTTP] richiesta rifiutata (%1): %2").arg(m_connection->peerAddress().toString(), reason);
    // Only hosts that have not shown credentials are throttled.
    if (m_connection->isVerified())
        log(line);
    else
        m_strangerLog.log(QStringLiteral("[HTTP]"), m_connection->peerAddress(), line);
}

// After a parse error the start of the next request cannot be found, so the error reply is also
// the last one.
void HttpSession::refuse(const QString &reason)
{
    logRefusal(reason);
    m_timer.stop();
    sendReply(badRequestReply(), false);
}

// Silent towards the client, which gets no reply; a reason that is not empty is still logged.
void HttpSession::closeSilently(const QString &reason)
{
    // An idle keep-alive connection ending is no refusal.
    if (!reason.isEmpty())
        logRefusal(reason);
    m_timer.stop();
    m_phase = Phase::Closing;
    m_connection->close();
}

} // namespace corvanta
