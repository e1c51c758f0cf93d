#include "shell/update_feed.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <qcoro/qcorofuture.h>

#include "core/build_info.h"
#include "core/completer.h"
#include "platform/clock.h"

#ifndef CORVANTA_UPDATE_ENDPOINT
#define CORVANTA_UPDATE_ENDPOINT ""
#endif

namespace corvanta {
namespace {

std::optional<UpdateEndpoint> &endpointOverride()
{
    static std::optional<UpdateEndpoint> instance;
    return instance;
}

// "https://host[:port]" and nothing more.
bool isHttpsOrigin(const QUrl &origin)
{
    return origin.isValid() && origin.scheme() == QLatin1String("https") && !origin.host().isEmpty()
        && origin.userInfo().isEmpty() && (origin.path().isEmpty() || origin.path() == QLatin1String("/"))
        && !origin.hasQuery() && !origin.hasFragment();
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(u'\0'));
}

bool isSha256Hex(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// The media type and the charset of a Content-Type value.
std::pair<QByteArray, std::optional<QByteArray>> splitContentType(const QByteArray &contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return {mediaType, value};
    }
    return {mediaType, std::nullopt};
}

} // namespace

UpdateEndpoint updateEndpoint()
{
    if (endpointOverride())
        return *endpointOverride();
    UpdateEndpoint endpoint;
    endpoint.origin = QUrl(QStringLiteral(CORVANTA_UPDATE_ENDPOINT));
    return endpoint;
}

std::optional<UpdateEndpoint> setUpdateEndpoint(std::optional<UpdateEndpoint> endpoint)
{
    return std::exchange(endpointOverride(), std::move(endpoint));
}

qint64 parseBuildNumber(const QString &text)
{
    qint64 value = 0;
    bool any = false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < '0' || u > '9')
            continue;
        any = true;
        if (value > (std::numeric_limits<qint64>::max() - (u - '0')) / 10)
            return 0;
        value = value * 10 + (u - '0');
    }
    return any ? value : 0;
}

qint64 runningBuildNumber()
{
    return parseBuildNumber(QString::fromLatin1(kBuildLabel));
}

std::optional<QString> feedText(const UpdateFeed &feed, const char *key)
{
    const auto found = feed.object.find(key);
    if (found == feed.object.end())
        return std::nullopt;
    if (!found->is_string())
        throw std::runtime_error(std::string("feed: \"") + key + "\" non è un testo");
    return QString::fromStdString(found->get<std::string>());
}

std::optional<QString> decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    const auto [mediaType, charset] = splitContentType(contentType);
    if (!charset) {
        const bool json = mediaType == "application/json" || mediaType.endsWith("+json");
        return json ? QString::fromUtf8(body) : QString::fromLatin1(body);
    }
    QStringDecoder decoder(charset->constData());
    if (!decoder.isValid())
        return std::nullopt;
    return decoder.decode(body);
}

QSslConfiguration updateTlsConfiguration(const UpdateEndpoint &endpoint)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!endpoint.extraCaCertificates.isEmpty()) {
        // Read from disk once: the system's list is long and does not change under us.
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        tls.setCaCertificates(system + endpoint.extraCaCertificates);
    }
    return tls;
}

bool isRedirectRefusal(const QNetworkReply &reply)
{
    return reply.error() == QNetworkReply::InsecureRedirectError
        || reply.error() == QNetworkReply::TooManyRedirectsError;
}

QCoro::Task<> replyFinished(QNetworkReply *reply)
{
    if (reply->isFinished())
        co_return;
    auto done = std::make_shared<Completer>();
    QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done->complete(); });
    QFuture<void> finished = done->future();
    co_await finished;
}

QCoro::Task<FeedAnswer> fetchUpdateFeed(UpdateEndpoint endpoint)
{
    if (endpoint.origin.isEmpty())
        co_return FeedAnswer{nullptr, QStringLiteral("nessun server degli aggiornamenti in questa build")};
    if (!isHttpsOrigin(endpoint.origin))
        co_return FeedAnswer{nullptr, QStringLiteral("indirizzo del server degli aggiornamenti non valido")};

    QUrl address = endpoint.origin;
    address.setPath(QString::fromLatin1(kUpdateFeedPath));
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setSslConfiguration(updateTlsConfiguration(endpoint));

    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // Qt's own transfer time-out counts only silence; this limit holds for the whole exchange.
    bool timedOut = false;
    Timer limit;
    limit.startSingleShot(endpoint.feedLimitMs, [&timedOut, replyPtr = reply.get()] {
        timedOut = true;
        replyPtr->abort();
    });
    QCoro::Task<> finished = replyFinished(reply.get());
    co_await std::move(finished);
    limit.stop();

    if (timedOut)
        co_return FeedAnswer{nullptr, QStringLiteral("nessuna risposta entro %1 ms").arg(endpoint.feedLimitMs)};
    if (isRedirectRefusal(*reply))
        co_return FeedAnswer{nullptr, reply->errorString()};
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        co_return FeedAnswer{};
    if (reply->error() != QNetworkReply::NoError)
        co_return FeedAnswer{nullptr, reply->errorString()};

    const std::optional<QString> text = decodeBody(reply->readAll(), reply->rawHeader("Content-Type"));
    if (!text)
        co_return FeedAnswer{nullptr, QStringLiteral("codifica del feed sconosciuta")};
    auto feed = std::make_shared<UpdateFeed>();
    try {
        feed->object = nlohmann::ordered_json::parse(text->toStdString());
    } catch (const nlohmann::json::exception &error) {
        co_return FeedAnswer{nullptr, QString::fromUtf8(error.what())};
    }
    if (!feed->object.is_object())
        co_return FeedAnswer{nullptr, QStringLiteral("il feed non è un oggetto JSON")};
    co_return FeedAnswer{std::move(feed), std::nullopt};
}

std::variant<PackagePlan, QString> planPackageDownload(const QString &url, const QString &sha256, const QUrl &origin)
{
    const QUrl address(url, QUrl::StrictMode);
    if (!isHttpsOrigin(origin) || !address.isValid() || address.scheme() != QLatin1String("https")
        || address.host() != origin.host() || address.port(443) != origin.port(443) || !address.userInfo().isEmpty())
        return QStringLiteral("indirizzo del pacchetto non consentito: %1").arg(url);
    const QString encodedPath = address.path(QUrl::FullyEncoded);
    const QString segment = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (!isPlainFileName(name))
        return QStringLiteral("nome del pacchetto non valido: %1").arg(url);
    if (!isSha256Hex(sha256))
        return QStringLiteral("SHA-256 del pacchetto mancante o non valido");
    return PackagePlan{address, name, sha256.toLower().toLatin1()};
}

} // namespace corvanta
