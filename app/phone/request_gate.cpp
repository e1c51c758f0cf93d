/*
 * Decides whether a request may go on to the router. requireTrustedDevice tries its rules in
 * order: the Host on the loopback listener, the paired phone's headers, the open pairing path, and
 * last the program's own image requests. An empty answer lets the request through, marked with
 * verifiedDeviceId or ownPage; the pairing path passes with neither mark.
 */
#include "phone/request_gate.h"

#include "core/log_service.h"
#include "core/loopback_endpoint.h"
#include "phone/trusted_devices.h"

namespace corvanta {

namespace {

std::optional<QString> headerText(const ApiRequest &request, const char *name)
{
    const std::optional<QByteArray> value = request.header(QByteArray(name));
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(*value);
}

// Only the loopback names reach the loopback listener from this computer's own
// pages; any other Host is a page of some site whose name was rebound to 127.0.0.1.
bool isLoopbackHost(const ApiRequest &request)
{
    // A missing Host becomes an empty text and matches neither name. The port is required: on port
    // 8080 "localhost:8080" passes, "localhost" does not.
    const QByteArray host = request.header(QByteArrayLiteral("host")).value_or(QByteArray()).toLower();
    const QByteArray port = QByteArray::number(request.localPort);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

} // namespace

bool carriesLoopbackSecret(const ApiRequest &request)
{
    const std::optional<QString> key = request.queryValue(QLatin1String(kLoopbackSecretParameter));
    return key && isLoopbackSecret(*key);
}

bool isLoopbackRequest(const ApiRequest &request)
{
    if (request.peer.isNull())
        return false;
    const QString address = request.peer.toString();
    return address == QLatin1String("127.0.0.1") || address == QLatin1String("::1");
}

std::optional<ApiReply> requireTrustedDevice(ApiRequest &request, const TrustedDeviceStore &store)
{
    // This comes before the header check, so even a paired phone's valid headers do not excuse a
    // foreign Host.
    if (request.listener == ApiListener::Loopback && !isLoopbackHost(request)) {
        log(QStringLiteral("[HTTP] richiesta rifiutata (%1): Host non locale").arg(request.peer.toString()));
        return unauthorizedReply();
    }
    const std::optional<QString> deviceId = headerText(request, kDeviceIdHeader);
    if (isTrustedDevice(store, deviceId, headerText(request, kDeviceTokenHeader))) {
        request.verifiedDeviceId = deviceId;
        return std::nullopt;
    }
    const QString path
        = QLatin1Char('/') + (request.path.startsWith(QLatin1Char('/')) ? request.path.mid(1) : request.path);
    // A phone that is not yet paired has no token to show, so this path must stay reachable
    // without one.
    if (path == QLatin1String("/pairing_code"))
        return std::nullopt;
    if ((path == QLatin1String("/thumbnail") || path == QLatin1String("/image")) && isLoopbackRequest(request)
        && carriesLoopbackSecret(request)) {
        request.ownPage = true;
        return std::nullopt;
    }
    return unauthorizedReply();
}

} // namespace corvanta
