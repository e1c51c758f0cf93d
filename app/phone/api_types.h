#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "phone/shared_bytes.h"

class QIODevice;

namespace corvanta {

enum class ApiListener {
    Https,
    Loopback
};

// One phone API request as the routes see it.
struct ApiRequest {
    QByteArray method;
    QString path; // the raw target before "?", less one leading "/"
    QList<QPair<QString, QString>> query; // percent-decoded, "+" a blank
    QList<QPair<QByteArray, QByteArray>> headers; // as received
    QByteArray body;
    QString bodyText;
    bool bodyUnreadable = false; // over its limit, or cut off
    QHostAddress peer;
    ApiListener listener = ApiListener::Https;
    quint16 localPort = 0;
    // The device whose headers the gate verified; none when let through without.
    std::optional<QString> verifiedDeviceId;
    // The gate found the run's loopback secret: the program's own pages ask.
    bool ownPage = false;

    std::optional<QString> queryValue(const QString &name) const;
    // Header names compare in any letter case.
    std::optional<QByteArray> header(const QByteArray &name) const;
};

struct ApiReply {
    int status = 200;
    QByteArray body;
    // Set instead of body: the body is these blocks in order, each written as it is.
    QList<SharedBytes> bodyBlocks;
    QByteArray contentType; // empty: no Content-Type header
    // Sent after Content-Type, in this order; Content-Length always comes last.
    QList<QPair<QByteArray, QByteArray>> headers;
    // Set: the body is this file's first bodyFileLength bytes, streamed.
    QString bodyFile;
    // Set instead of bodyFile: an already open file, read from where it stands.
    std::shared_ptr<QIODevice> bodyDevice;
    qint64 bodyFileLength = 0;
    // Runs once the last byte is written and flushed; never after a reset or an
    // early end of the connection.
    std::function<void()> onFullyWritten;
};

// The reply forms of the phone API.
ApiReply jsonReply(const nlohmann::ordered_json &value);
ApiReply serverErrorReply(const QByteArray &body); // 500, no content type
ApiReply serverErrorReply(); // 500 "Internal Server Error"
ApiReply badRequestReply(const std::optional<QByteArray> &body = std::nullopt);
ApiReply notFoundReply();
ApiReply unauthorizedReply();
ApiReply fileReply(const QString &path, qint64 length, const QByteArray &contentType = {});
ApiReply deviceReply(std::shared_ptr<QIODevice> device, qint64 length, const QByteArray &contentType = {});

// Decodes a JSON object body on a short-lived worker within the JSON bounds; throws
// JsonBoundsError past them (the router answers 400), std::runtime_error for an empty
// or unreadable body and for anything but an object.
QCoro::Task<nlohmann::json> decodeJsonObjectBody(const ApiRequest &request);

QString mediaTypeName(const std::optional<qint64> &code);
QString copyStatusName(const std::optional<qint64> &status);

} // namespace corvanta
