/*
 * Provides the lookups on a phone request, the standard reply forms, the decoding of JSON bodies
 * and the names used for stored codes. The reply builders only fill in a struct: nothing is
 * opened, measured or sent here. Body decoding checks the cheap conditions first and then awaits
 * the bounded parser.
 */
#include "phone/api_types.h"

#include <stdexcept>

#include "phone/bounded_json.h"

namespace corvanta {

std::optional<QString> ApiRequest::queryValue(const QString &name) const
{
    // Names compare case-sensitively and the first of several equal ones wins. A parameter present
    // with an empty value returns that empty text, not none.
    for (const auto &[key, value] : query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::optional<QByteArray> ApiRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

ApiReply jsonReply(const nlohmann::ordered_json &value)
{
    ApiReply reply;
    // dump() throws when a string in the value is not valid UTF-8. The ordered type keeps members
    // in the order they were added.
    reply.body = QByteArray::fromStdString(value.dump());
    reply.contentType = "application/json";
    return reply;
}

ApiReply serverErrorReply(const QByteArray &body)
{
    ApiReply reply;
    reply.status = 500;
    reply.body = body;
    return reply;
}

ApiReply serverErrorReply()
{
    ApiReply reply;
    reply.status = 500;
    reply.body = "Internal Server Error";
    reply.contentType = "text/plain";
    return reply;
}

ApiReply badRequestReply(const std::optional<QByteArray> &body)
{
    ApiReply reply;
    reply.status = 400;
    // A body that is given but empty still counts as given: the reply is then empty and has no
    // content type.
    if (body) {
        reply.body = *body;
    } else {
        reply.body = "Bad Request";
        reply.contentType = "text/plain";
    }
    return reply;
}

ApiReply notFoundReply()
{
    ApiReply reply;
    reply.status = 404;
    reply.body = "Not found";
    return reply;
}

ApiReply unauthorizedReply()
{
    ApiReply reply;
    reply.status = 403;
    reply.body = R"({"error":"unauthorized"})";
    reply.contentType = "application/json";
    return reply;
}

ApiReply fileReply(const QString &path, qint64 length, const QByteArray &contentType)
{
    ApiReply reply;
    reply.bodyFile = path;
    // Taken from the caller as it is, without comparing it to the file's size.
    reply.bodyFileLength = length;
    reply.contentType = contentType;
    return reply;
}

ApiReply deviceReply(std::shared_ptr<QIODevice> device, qint64 length, const QByteArray &contentType)
{
    ApiReply reply;
    // The reply shares ownership, so the device stays alive as long as a copy of the reply holds
    // it.
    reply.bodyDevice = std::move(device);
    reply.bodyFileLength = length;
    reply.contentType = contentType;
    return reply;
}

QCoro::Task<nlohmann::json> decodeJsonObjectBody(const ApiRequest &request)
{
    // Comes before the empty test, so an over-long or cut-off body is reported as such even if no
    // bytes were kept.
    if (request.bodyUnreadable)
        throw std::runtime_error("request body unreadable");
    if (request.body.isEmpty())
        throw std::runtime_error("empty request body");
    // The text is converted before the await, and the request reference is not used after it.
    QCoro::Task<nlohmann::json> decoding = parseBoundedJsonOffLoop(request.bodyText.toUtf8());
    nlohmann::json value = co_await std::move(decoding);
    // The parser reports malformed text as a discarded value instead of throwing. That is no
    // object either, so one test catches both and the message tells them apart.
    if (!value.is_object())
        throw std::runtime_error(
            value.is_discarded() ? "request body is not JSON" : "request body is not a JSON object");
    co_return value;
}

QString mediaTypeName(const std::optional<qint64> &code)
{
    // No code becomes -1, because 0 already means photo; it ends up as "other", like an unknown
    // code.
    switch (code.value_or(-1)) {
    case 0:
        return QStringLiteral("photo");
    case 1:
        return QStringLiteral("video");
    case 2:
        return QStringLiteral("audio");
    case 3:
        return QStringLiteral("document");
    default:
        return QStringLiteral("other");
    }
}

QString copyStatusName(const std::optional<qint64> &status)
{
    // Both a missing status and an unlisted one, such as 7, read as "ok".
    switch (status.value_or(0)) {
    case 1:
        return QStringLiteral("local");
    case 2:
        return QStringLiteral("missing");
    default:
        return QStringLiteral("ok");
    }
}

} // namespace corvanta
