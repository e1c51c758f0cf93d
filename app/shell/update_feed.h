#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

class QNetworkReply;

namespace corvanta {

// Where the release feed and the packages live: an https origin fixed at build time
// (none: no check sends anything). Tests set their own server and its certificate.
struct UpdateEndpoint {
    QUrl origin;
    // Trusted beside the system's certificates (tests only; the build adds none).
    QList<QSslCertificate> extraCaCertificates;
    // The whole feed exchange, connect to last byte.
    qint64 feedLimitMs = 15'000;
    // The feed is a few hundred bytes; a longer answer is refused as it arrives.
    qint64 feedMaxBytes = 64 * 1024;
};

// The endpoint in force: the one set for tests, else the build's.
UpdateEndpoint updateEndpoint();
// Answers the one it replaced; none puts the build's back.
std::optional<UpdateEndpoint> setUpdateEndpoint(std::optional<UpdateEndpoint> endpoint);

inline constexpr const char *kUpdateFeedPath = "/releases/corvanta-linux-latest.json";

// The number in a build label: its ASCII digits read as a decimal number; none, or too
// many to fit, give 0.
qint64 parseBuildNumber(const QString &text);

// The running build's number.
qint64 runningBuildNumber();

// The feed: a JSON object as the server sent it.
struct UpdateFeed {
    nlohmann::ordered_json object;
};

// The text under `key`, none when absent; a value that is not text throws.
std::optional<QString> feedText(const UpdateFeed &feed, const char *key);
// The package's length in bytes under "size", none when absent; a value that is not a
// whole number of bytes (or its decimal text) throws.
std::optional<qint64> feedSize(const UpdateFeed &feed);

// The longest texts of the offer dialog: the build label and the release notes are cut
// there (with an ellipsis).
inline constexpr qsizetype kOfferBuildChars = 64;
inline constexpr qsizetype kOfferNotesChars = 2000;
QString boundedOfferText(const QString &text, qsizetype maxChars);

// The feed from a body: the decoded text parsed as a JSON object, or the failure's text.
struct ParsedFeed {
    std::shared_ptr<const UpdateFeed> feed;
    QString error;
};
ParsedFeed parseFeedBody(const QByteArray &body, const QByteArray &contentType);

// A body decoded by the charset its content type names; without one JSON is UTF-8 and
// anything else Latin-1. An unknown charset gives none.
std::optional<QString> decodeBody(const QByteArray &body, const QByteArray &contentType);

// The feed request's outcome: a feed, a failure's text (logged by the caller), or
// neither (the server answered with another status).
struct FeedAnswer {
    std::shared_ptr<const UpdateFeed> feed;
    std::optional<QString> error;
};
QCoro::Task<FeedAnswer> fetchUpdateFeed(UpdateEndpoint endpoint);

// TLS for requests to the endpoint: the system's certificates, plus the extra ones.
QSslConfiguration updateTlsConfiguration(const UpdateEndpoint &endpoint);

// A redirect the policy refused (another origin, or too many): a failure, whatever its status.
bool isRedirectRefusal(const QNetworkReply &reply);

// Ends when the reply has finished, resuming from the event loop (an abort may finish
// a reply inside the caller's own call).
QCoro::Task<> replyFinished(QNetworkReply *reply);

// A package the feed names, checked before anything is requested.
struct PackagePlan {
    QUrl url;
    QString fileName; // a plain name, safe to put in the download folder
    QByteArray sha256; // 64 lower-case hex digits
    // The length the feed gives; without it the reply's Content-Length bounds the
    // transfer, and a package with neither is refused.
    std::optional<qint64> size;
};
// The plan, or the refusal's text: only https on the endpoint's own host and port,
// a last path segment that is a plain file name, and a full SHA-256.
std::variant<PackagePlan, QString> planPackageDownload(
    const QString &url, const QString &sha256, const QUrl &origin, std::optional<qint64> size = std::nullopt);

} // namespace corvanta
