/*
 * Fetches a JSON description of a release over https and checks the package it names before
 * anything is downloaded. updateEndpoint gives the address and the limits; fetchUpdateFeed sends
 * the request, waits in replyFinished and has parseFeedBody decode and parse the body on a worker
 * thread. feedText and feedSize read single fields from the result, and planPackageDownload turns
 * an address and a hash into a plan or a refusal. Failures come back as text, except a field of
 * the wrong type, which throws. The endpoint override is the only changeable state that outlives a
 * call.
 */
#include "shell/update_feed.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "core/build_info.h"
#include "core/completer.h"
#include "platform/clock.h"

#ifndef CORVANTA_UPDATE_ENDPOINT
#define CORVANTA_UPDATE_ENDPOINT ""
#endif

namespace corvanta {
namespace {

// Built on first use and shared by updateEndpoint and setUpdateEndpoint; while it is empty the
// address compiled into the build applies.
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
    // A value of Application/JSON; Charset="UTF-8" gives application/json and UTF-8: the type is
    // lower-cased, the quotes are taken off, and the first charset parameter ends the search.
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        // The size test keeps a lone quote character from counting as both the opening and the
        // closing one.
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
    // The caller gets the old value and can pass it in again to undo the change.
    return std::exchange(endpointOverride(), std::move(endpoint));
}

// Digits are joined across whatever stands between them, so 1.20-r3 gives 1203.
qint64 parseBuildNumber(const QString &text)
{
    qint64 value = 0;
    bool any = false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < '0' || u > '9')
            continue;
        any = true;
        // Tested before multiplying, since signed overflow is undefined. With value at
        // 922337203685477580 a next digit of 7 still fits and gives the qint64 maximum; an 8
        // lowers the bound to 922337203685477579, and the result is 0.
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
    // A key that is present with null or a number throws as well; only a missing key counts as no
    // value.
    if (!found->is_string())
        throw std::runtime_error(std::string("feed: \"") + key + "\" non è un testo");
    return QString::fromStdString(found->get<std::string>());
}

std::optional<qint64> feedSize(const UpdateFeed &feed)
{
    const auto found = feed.object.find("size");
    if (found == feed.object.end())
        return std::nullopt;
    // The parser stores whole numbers without a minus sign as unsigned, so an ordinary size takes
    // this branch. One above the qint64 maximum is clamped to it instead of turning negative.
    if (found->is_number_unsigned())
        return qint64(std::min<std::uint64_t>(found->get<std::uint64_t>(), std::uint64_t(INT64_MAX)));
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return found->get<std::int64_t>();
    if (found->is_string()) {
        bool ok = false;
        const qint64 value = QString::fromStdString(found->get<std::string>()).toLongLong(&ok);
        if (ok && value >= 0)
            return value;
    }
    // Reached by a negative number, a fraction such as 10.5, a text that does not read as a
    // non-negative whole number, and the other JSON types.
    throw std::runtime_error("feed: \"size\" non è un numero di byte");
}

QString boundedOfferText(const QString &text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // Lengths are UTF-16 units and the ellipsis comes on top: 70 units with a limit of 64 give 64
    // plus one, or 63 plus one when the 64th is the first half of a pair.
    qsizetype cut = maxChars;
    // Never half of a surrogate pair.
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

// fetchUpdateFeed runs this on a worker thread, so it must keep to its arguments and touch no
// object of the calling thread. A null feed in the result means the error text is the answer.
ParsedFeed parseFeedBody(const QByteArray &body, const QByteArray &contentType)
{
    const std::optional<QString> text = decodeBody(body, contentType);
    if (!text)
        return {nullptr, QStringLiteral("codifica del feed sconosciuta")};
    auto feed = std::make_shared<UpdateFeed>();
    try {
        feed->object = nlohmann::ordered_json::parse(text->toStdString());
    } catch (const nlohmann::json::exception &error) {
        return {nullptr, QString::fromUtf8(error.what())};
    }
    if (!feed->object.is_object())
        return {nullptr, QStringLiteral("il feed non è un oggetto JSON")};
    return {std::move(feed), {}};
}

std::optional<QString> decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    const auto [mediaType, charset] = splitContentType(contentType);
    if (!charset) {
        // The suffix test takes in types such as application/problem+json.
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
        // setCaCertificates replaces the whole list, so the system's certificates have to be put
        // in again beside the extra ones.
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
    // A finished reply does not emit its signal again, so waiting for it here would never end.
    if (reply->isFinished())
        co_return;
    auto done = std::make_shared<Completer>();
    // The reply is also the connection's context: deleting it during the wait would drop the
    // connection and with it the wake-up.
    QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done->complete(); });
    QFuture<void> finished = done->future();
    co_await finished;
}

// The endpoint is taken by value because the coroutine still reads it after suspending, when a
// caller's object might be gone.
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

    // Declared before the reply, so that the reply is destroyed first, while its manager still
    // exists.
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QNetworkReply *r = reply.get();
    // Qt's own transfer time-out counts only silence; this limit holds for the whole exchange.
    bool timedOut = false;
    Timer limit;
    // The flag is set before the abort, which may finish the reply inside its own call; the size
    // check below keeps the same order.
    limit.startSingleShot(endpoint.feedLimitMs, [&timedOut, r] {
        timedOut = true;
        r->abort();
    });
    // Refused as it arrives: a feed of any length is never held whole.
    bool tooLarge = false;
    const qint64 maxBytes = endpoint.feedMaxBytes;
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [&tooLarge, r, maxBytes](qint64 received, qint64 total) {
        // An unknown length arrives as a total of -1 and does not trip this; a body of exactly
        // maxBytes passes.
        if (!tooLarge && (received > maxBytes || total > maxBytes)) {
            tooLarge = true;
            r->abort();
        }
    });
    QCoro::Task<> finished = replyFinished(r);
    co_await std::move(finished);
    // Stopped here so that the limit covers the network exchange alone and not the parsing.
    limit.stop();

    // The order of these checks decides the answer. An abort leaves a cancel error on the reply,
    // so its real cause is told first. A refused redirect can carry a 3xx status and must not pass
    // for the silent non-200 answer. A 404 sets an error too, so the status is looked at before
    // the error.
    if (timedOut)
        co_return FeedAnswer{nullptr, QStringLiteral("nessuna risposta entro %1 ms").arg(endpoint.feedLimitMs)};
    if (tooLarge)
        co_return FeedAnswer{nullptr, QStringLiteral("feed oltre %1 byte").arg(maxBytes)};
    if (isRedirectRefusal(*reply))
        co_return FeedAnswer{nullptr, reply->errorString()};
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        co_return FeedAnswer{};
    if (reply->error() != QNetworkReply::NoError)
        co_return FeedAnswer{nullptr, reply->errorString()};

    const QByteArray body = reply->readAll();
    if (body.size() > maxBytes)
        co_return FeedAnswer{nullptr, QStringLiteral("feed oltre %1 byte").arg(maxBytes)};
    // Parsed off the event loop: the screen never waits on the server's bytes.
    QFuture<ParsedFeed> parsing = QtConcurrent::run(parseFeedBody, body, reply->rawHeader("Content-Type"));
    ParsedFeed parsed = co_await parsing;
    if (!parsed.feed)
        co_return FeedAnswer{nullptr, parsed.error};
    co_return FeedAnswer{std::move(parsed.feed), std::nullopt};
}

std::variant<PackagePlan, QString> planPackageDownload(
    const QString &url, const QString &sha256, const QUrl &origin, std::optional<qint64> size)
{
    // Strict mode makes a malformed address invalid instead of repairing it.
    const QUrl address(url, QUrl::StrictMode);
    // port(443) fills in the default, so an address without a port matches an origin that names
    // 443, while 8443 does not.
    if (!isHttpsOrigin(origin) || !address.isValid() || address.scheme() != QLatin1String("https")
        || address.host() != origin.host() || address.port(443) != origin.port(443) || !address.userInfo().isEmpty())
        return QStringLiteral("indirizzo del pacchetto non consentito: %1").arg(url);
    // The path is cut while still encoded and decoded afterwards: a last segment of a%2Fb becomes
    // a/b and is refused, where decoding first would have let it through as b. A path that ends in
    // a slash gives an empty name, refused as well.
    const QString encodedPath = address.path(QUrl::FullyEncoded);
    const QString segment = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (!isPlainFileName(name))
        return QStringLiteral("nome del pacchetto non valido: %1").arg(url);
    if (!isSha256Hex(sha256))
        return QStringLiteral("SHA-256 del pacchetto mancante o non valido");
    return PackagePlan{address, name, sha256.toLower().toLatin1(), size};
}

} // namespace corvanta
