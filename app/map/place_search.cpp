/*
 * Finds where a searched place lies by asking a geocoding service, moves the map there and adds
 * the catalogue's geotagged files from that area to the search results. A run goes through
 * settings, request, answer, box, database rows and merge, handing each step's result to the next
 * through free functions that hold no state. The run suspends at network, database and waiting
 * steps, and after them it checks that its object still exists and, before acting on a result,
 * that the search is still the current one. Errors are thrown as exceptions and end in one log
 * line with the service key masked.
 */
#include "map/place_search.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "catalogue/sql_value.h"
#include "core/completer.h"
#include "core/geo_position.h"
#include "core/log_service.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "platform/clock.h"
#include "safety/safety_rule.h"

namespace corvanta {

namespace {

using Json = nlohmann::ordered_json;

// An answer that states a confidence below this is dropped before it touches the label or the map;
// exactly 0.5 passes, and so does an answer that states none.
constexpr double kMinConfidence = 0.5;
// These four are in degrees: half the side of a region's box, the reach within which a pin counts
// as near, the margin put around near pins, and half the side of the box used when no pin is near.
constexpr double kRegionHalfSide = 2.5;
constexpr double kNearDegrees = 1.5;
constexpr double kNearMargin = 0.1;
constexpr double kCentreHalfSide = 0.8;
constexpr qint64 kIgnoreAreaFilterMs = 2200;
constexpr int kCollectedNewLines = 20;
constexpr int kTopMergedLines = 30;
constexpr int kGpsListLines = 30;
// Above this number of new pins no delayed thumbnail refresh is scheduled; exactly 100 still gets
// both.
constexpr qsizetype kMaxRefreshBumps = 100;
constexpr qint64 kFirstThumbRefreshMs = 3000;
constexpr qint64 kSecondThumbRefreshMs = 8000;
// 1 January of the year 0, as the sort key of an undated pin.
constexpr qint64 kYearZeroMs = -62167219200000;

const QString kDefaultKeylessUrl = QStringLiteral("https://nominatim.openstreetmap.org/search");
const QByteArray kUserAgent = QByteArrayLiteral("Corvanta/1.0");

// The text goes out as UTF-8 and mergePlaceResults reads it back as UTF-8, so accented letters
// reach the log intact.
[[noreturn]] void fail(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

// A field holding JSON null counts as missing, so readers have one "absent" case to handle. The
// pointer refers into the given object and is valid only while that object lives and is not
// changed.
const Json *member(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Absent gives nullopt, while a value of another type throws; numberField and objectField below
// keep the same split, so a malformed answer is never mistaken for an incomplete one.
std::optional<QString> textField(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        fail(QStringLiteral("campo \"%1\" non è un testo").arg(QLatin1String(key)));
    return QString::fromStdString(value->get<std::string>());
}

std::optional<double> numberField(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        fail(QStringLiteral("campo \"%1\" non è un numero").arg(QLatin1String(key)));
    return value->get<double>();
}

const Json *objectField(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value && !value->is_object())
        fail(QStringLiteral("campo \"%1\" non è un oggetto").arg(QLatin1String(key)));
    return value;
}

Json parseBody(const QByteArray &body)
{
    // The last argument turns the parser's own exceptions off: bad input yields a discarded value,
    // which becomes the plain message below.
    Json json = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (json.is_discarded())
        fail(QStringLiteral("risposta non JSON"));
    return json;
}

// The day is taken in local time and is used in log lines only; an undated pin prints as "null".
QString dayText(const std::optional<qint64> &createdAt)
{
    if (!createdAt)
        return QStringLiteral("null");
    const QDate day = QDateTime::fromMSecsSinceEpoch(*createdAt).date();
    return QStringLiteral("%1-%2-%3")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

QString boxText(const PlaceBox &box)
{
    return QStringLiteral("s=%1 n=%2 w=%3 e=%4")
        .arg(coordinateText(box.s), coordinateText(box.n), coordinateText(box.w), coordinateText(box.e));
}

// The body is filled for status 200 only; with another status it stays empty.
struct GeocoderReply {
    int status = 0;
    QByteArray body;
};

QCoro::Task<> replyFinished(QNetworkReply *reply)
{
    // A reply that has already finished will not emit the signal again, so waiting for it here
    // would never end.
    if (reply->isFinished())
        co_return;
    auto done = std::make_shared<Completer>();
    // The lambda shares ownership of the completer, and the reply as context object drops the
    // connection when it is deleted.
    QObject::connect(reply, &QNetworkReply::finished, reply, [done] { done->complete(); });
    QFuture<void> finished = done->future();
    co_await finished;
}

// One GET with the whole exchange and the body bounded. Non-200 statuses are answers;
// no answer at all is an error.
QCoro::Task<GeocoderReply> fetchGeocoder(QUrl url, PlaceSearchOptions options)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", kUserAgent);
    // A redirect to another scheme, host or port is not followed, so the address check made by
    // geocoderRequestUrl also holds for where the request ends up.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);

    QNetworkAccessManager manager;
    // The manager is the reply's parent and would delete it too. Being declared after the manager,
    // the reply is destroyed first and is deleted once.
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QNetworkReply *r = reply.get();
    bool timedOut = false;
    bool tooLarge = false;
    Timer limit;
    // Aborting makes the reply finish, which wakes the wait below; the flag records why. The flags
    // can be captured by reference because they live in this coroutine's frame, which stays
    // suspended until the reply has finished.
    limit.startSingleShot(options.exchangeLimitMs, [&timedOut, r] {
        timedOut = true;
        r->abort();
    });
    const qint64 maxBytes = options.maxBodyBytes;
    // Qt reports a total of -1 when the length is unknown, in which case only the received count
    // can trip the limit. A declared length above the limit stops the download before the body has
    // arrived.
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [&tooLarge, r, maxBytes](qint64 received, qint64 total) {
        if (!tooLarge && (received > maxBytes || total > maxBytes)) {
            tooLarge = true;
            r->abort();
        }
    });
    QCoro::Task<> finished = replyFinished(r);
    co_await std::move(finished);
    limit.stop();

    // Tested before the reply's own error, since an aborted reply would only say that the
    // operation was cancelled.
    if (timedOut)
        fail(QStringLiteral("nessuna risposta entro %1 ms").arg(options.exchangeLimitMs));
    if (tooLarge)
        fail(QStringLiteral("risposta oltre %1 byte").arg(maxBytes));
    GeocoderReply answer;
    // Without a status there was no HTTP answer at all, for example on a refused connection, so
    // the network error is thrown. A 404 does have a status and is returned as an answer.
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        fail(r->errorString());
    answer.status = status.toInt();
    if (answer.status == 200) {
        // A 200 whose transfer broke off midway still carries its status, so the error is checked
        // separately before a cut body can be parsed.
        if (r->error() != QNetworkReply::NoError)
            fail(r->errorString());
        answer.body = r->readAll();
        // The limit is applied once more to the bytes actually read, whatever the progress signals
        // reported.
        if (answer.body.size() > maxBytes)
            fail(QStringLiteral("risposta oltre %1 byte").arg(maxBytes));
    }
    co_return answer;
}

} // namespace

// ---- the request and the answer ----

bool isAllowedGeocoderUrl(const QUrl &url)
{
    // A query or a fragment is refused because geocoderRequestUrl appends its own path or "?" to
    // the address as text, which would land inside them.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // The host is compared as text, so "localhost" is refused even where it resolves to the same
    // machine.
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1");
}

QUrl geocoderRequestUrl(const GeocoderConfig &config, const QString &q)
{
    const QString base = config.keyed() ? config.baseUrl : config.keylessUrl;
    const QUrl baseUrl(base, QUrl::StrictMode);
    if (!isAllowedGeocoderUrl(baseUrl))
        fail(QStringLiteral("indirizzo del servizio di geocodifica non valido"));
    // The address is put together from encoded bytes and read back in strict mode, so the already
    // encoded parameters are not encoded a second time.
    QByteArray address = baseUrl.toEncoded();
    const QByteArray text = encodeUriComponent(q.trimmed());
    if (config.keyed()) {
        // The keyed path begins with its own slash, so a base address gives the same request with
        // or without trailing slashes. The keyless address is used as it stands and must already
        // include the search path.
        while (address.endsWith('/'))
            address.chop(1);
        address
            += "/v1/geocode/search?text=" + text + "&apiKey=" + encodeUriComponent(config.apiKey) + "&limit=1&lang=it";
    } else {
        address += "?q=" + text + "&format=jsonv2&limit=1&accept-language=it&addressdetails=1";
    }
    return QUrl::fromEncoded(address, QUrl::StrictMode);
}

std::optional<PlaceAnswer> parseGeocoderAnswer(const QByteArray &body)
{
    const Json json = parseBody(body);
    if (!json.is_object())
        fail(QStringLiteral("la risposta non è un oggetto JSON"));
    // A missing or null list and an empty one both mean that no place was found, which ends the
    // run quietly; a value that is not a list is an error.
    const Json *features = member(json, "features");
    if (!features)
        return std::nullopt;
    if (!features->is_array())
        fail(QStringLiteral("campo \"features\" non è una lista"));
    if (features->empty())
        return std::nullopt;
    const Json &first = features->front();
    if (!first.is_object())
        fail(QStringLiteral("il primo elemento di \"features\" non è un oggetto"));
    // A feature without properties still counts as an answer with every field absent: the label
    // then falls back to the query text, and neither box nor centre is found.
    PlaceAnswer out;
    if (const Json *p = objectField(first, "properties"))
        out.properties = *p;
    return out;
}

namespace {

// A number written as a text becomes the number; anything else stays as it is, for the
// reader to refuse.
Json numberFromText(const Json &value)
{
    if (!value.is_string())
        return value;
    // "41.9" becomes 41.9. "abc" and "inf" stay texts, the latter because it parses but is not
    // finite, and numberField throws on them later.
    bool ok = false;
    const double number = QString::fromStdString(value.get<std::string>()).toDouble(&ok);
    return ok && std::isfinite(number) ? Json(number) : value;
}

} // namespace

std::optional<PlaceAnswer> parseKeylessAnswer(const QByteArray &body)
{
    const Json json = parseBody(body);
    if (!json.is_array())
        fail(QStringLiteral("la risposta non è una lista JSON"));
    if (json.empty())
        return std::nullopt;
    const Json &first = json.front();
    if (!first.is_object())
        fail(QStringLiteral("il primo risultato non è un oggetto"));
    // From here the result is rewritten under the keyed service's field names, so the rest of the
    // run needs no second path. No "rank" is ever set, so the confidence test lets these answers
    // through.
    PlaceAnswer out;
    Json &p = out.properties;
    if (const Json *address = objectField(first, "address")) {
        // The first of the three that is present is stored as the city: an address with both a
        // town and a village keeps the town.
        for (const char *key : {"city", "town", "village"}) {
            if (const Json *city = member(*address, key)) {
                p["city"] = *city;
                break;
            }
        }
        if (const Json *country = member(*address, "country"))
            p["country"] = *country;
    }
    if (const Json *name = member(first, "display_name"))
        p["formatted"] = *name;
    // "boundingbox" is south, north, west, east.
    if (const Json *box = member(first, "boundingbox")) {
        // The order of the keys follows the order of the list: ["43.7", "43.9", "10.3", "10.6"]
        // gives lat1 43.7, lat2 43.9, lon1 10.3 and lon2 10.6.
        if (box->is_array() && box->size() == 4) {
            Json bbox = Json::object();
            const char *keys[] = {"lat1", "lat2", "lon1", "lon2"};
            for (size_t i = 0; i < 4; ++i)
                bbox[keys[i]] = numberFromText((*box)[i]);
            p["bbox"] = bbox;
        } else {
            // A box of another shape is passed on unchanged, not refused here. If it is not an
            // object, readBoxFields throws on it, by which time the label has been set.
            p["bbox"] = *box;
        }
    }
    for (const char *key : {"lat", "lon"}) {
        if (const Json *value = member(first, key))
            p[key] = numberFromText(*value);
    }
    // placeBoxFor compares this value with "state", "region" and "country" to choose a box.
    if (const Json *type = member(first, "addresstype"))
        p["result_type"] = *type;
    return out;
}

std::optional<double> PlaceAnswer::confidence() const
{
    const Json *rank = objectField(properties, "rank");
    return rank ? numberField(*rank, "confidence") : std::nullopt;
}

// Kept apart from readBoxFields so that the run can set the place label before a bad box or centre
// field throws.
void PlaceAnswer::readLabelFields(PlaceProperties &out) const
{
    out.city = textField(properties, "city");
    out.country = textField(properties, "country");
    out.formatted = textField(properties, "formatted");
}

namespace {

// A coordinate of the service's answer that lies off the globe is no coordinate.
std::optional<double> onGlobe(std::optional<double> value, bool latitude)
{
    if (value && !(latitude ? isLatitude(*value) : isLongitude(*value)))
        return std::nullopt;
    return value;
}

} // namespace

void PlaceAnswer::readBoxFields(PlaceProperties &out) const
{
    // Each corner is checked on its own. If one lies off the globe only that one is dropped, but
    // placeBoxFor then ignores the whole box and works from the centre.
    if (const Json *bbox = objectField(properties, "bbox")) {
        out.lat1 = onGlobe(numberField(*bbox, "lat1"), true);
        out.lat2 = onGlobe(numberField(*bbox, "lat2"), true);
        out.lon1 = onGlobe(numberField(*bbox, "lon1"), false);
        out.lon2 = onGlobe(numberField(*bbox, "lon2"), false);
    }
    out.lat = onGlobe(numberField(properties, "lat"), true);
    out.lon = onGlobe(numberField(properties, "lon"), false);
    out.resultType = textField(properties, "result_type");
}

QString placeLabel(const PlaceProperties &p, const QString &q)
{
    // Both are needed; a city without its country falls through to the formatted text. "Via Roma,
    // Lucca, Toscana, Italia" is cut to "Via Roma, Lucca", and a text with no comma is returned
    // whole.
    if (p.city && p.country)
        return *p.city + QStringLiteral(", ") + *p.country;
    const QString source = p.formatted.value_or(q);
    return source.split(QStringLiteral(", ")).mid(0, 2).join(QStringLiteral(", "));
}

QString withoutKey(QString text, const QString &key)
{
    // Qt's replace with an empty search text would insert the asterisks around every character.
    // The key is empty until a run has read a keyed configuration, and in every keyless run.
    if (key.isEmpty())
        return text;
    text.replace(key, QStringLiteral("***"));
    // The request address carries the key in encoded form, so an error text that quotes the
    // address would not match the plain key.
    const QString encoded = QString::fromLatin1(encodeUriComponent(key));
    if (encoded != key)
        text.replace(encoded, QStringLiteral("***"));
    return text;
}

QString coordinateText(double value)
{
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
    // the error code need not be read.
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return QString::fromLatin1(digits, end - digits);
}

// ---- the rows and the merge ----

bool hasRealCoordinates(const MapPin &pin)
{
    // A zero on either axis counts as no position, the same rule as in placeAreaQuery.
    // pinFromPlaceRow relies on it when it writes 0 for a missing coordinate.
    return !std::isnan(pin.lat) && !std::isnan(pin.lng) && pin.lat != 0 && pin.lng != 0;
}

bool isNearPlace(const MapPin &pin, double lat, double lon)
{
    // This is a square in degrees, not a distance, and its edge is excluded: around latitude 44 a
    // pin at 45.4 is near and one at 45.5 is not.
    return std::fabs(pin.lat - lat) < kNearDegrees && std::fabs(pin.lng - lon) < kNearDegrees;
}

// A row without a usable id is refused as well, since it could not be compared with the results
// already shown.
bool isNewPlaceRow(const ResultRow &row, const QSet<QString> &existing)
{
    const std::optional<QString> id = readOptionalColumn<QString>(row, u"id");
    return id && !id->isEmpty() && !existing.contains(*id);
}

// Columns are read by the aliases of placeAreaQuery, so renaming one there silently yields the
// default value here.
MapPin pinFromPlaceRow(const ResultRow &row)
{
    MapPin pin;
    pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
    pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    pin.lat = readOptionalColumn<double>(row, u"lat").value_or(0);
    pin.lng = readOptionalColumn<double>(row, u"lng").value_or(0);
    // Zero and negative times are treated as undated, which puts the pin at the end of the merged
    // list.
    if (const std::optional<qint64> created = readOptionalColumn<qint64>(row, u"created_at"); created && *created > 0)
        pin.createdAt = created;
    pin.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    pin.copies = int(readOptionalColumn<qint64>(row, u"copies").value_or(0));
    pin.isSafe = readOptionalColumn<qint64>(row, u"is_safe").value_or(0) == 1;
    pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    pin.description = readOptionalColumn<QString>(row, u"file_description").value_or(QString());
    const QString tags = readOptionalColumn<QString>(row, u"tags").value_or(QString());
    // Splitting an empty text would give a list with one empty tag rather than an empty list.
    if (!tags.isEmpty())
        pin.tags = tags.split(QLatin1Char('|'));
    // The type may be stored as text or as a number. Text is kept as it is, an integer is
    // translated, a missing or null value counts as a photo, and any other storage type becomes
    // "other".
    const SqlValue *type = row.find(u"media_type");
    if (!type || type->isNull())
        pin.mediaKind = QStringLiteral("photo");
    else if (type->isText())
        pin.mediaKind = type->text();
    else if (type->isInteger())
        pin.mediaKind = mediaKindText(type->integer());
    else
        pin.mediaKind = QStringLiteral("other");
    return pin;
}

QList<MapPin> mergeGeoResults(const QList<MapPin> &results, const QList<MapPin> &newPins)
{
    QList<MapPin> list = results + newPins;
    // With results dated 300 and 100 and new pins dated 200 and undated, the order becomes 300,
    // 200, 100, undated. Stability keeps an existing result ahead of a new pin with the same date.
    std::stable_sort(list.begin(), list.end(), [](const MapPin &a, const MapPin &b) {
        return a.createdAt.value_or(kYearZeroMs) > b.createdAt.value_or(kYearZeroMs);
    });
    return list;
}

QString placeAreaQuery(bool withMediaType)
{
    // The path comes from a copy with status 0 or 1 on a volume, preferring one that is not a
    // backup. The copies figure counts distinct volumes, plus one if any copy has no volume:
    // copies on volumes 3, 3, 5 and on none give 2 + 1 = 3. COALESCE turns the NULL of a file
    // without copies into 0.
    QString sql = QStringLiteral(
        "SELECT mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description as "
        "file_description, mf.media_type, (SELECT fc.path FROM copies fc LEFT JOIN volumes fv ON fv.id = "
        "fc.volume_id WHERE fc.file_id = mf.id AND fc.status IN (0,1) AND fc.path != '' AND fc.volume_id IS NOT NULL "
        "ORDER BY CASE WHEN fv.is_backup = 0 THEN 0 ELSE 1 END LIMIT 1) as path, COALESCE((SELECT "
        "COUNT(DISTINCT fc.volume_id) + MAX(CASE WHEN fc.volume_id IS NULL THEN 1 ELSE 0 END) FROM copies fc WHERE "
        "fc.file_id = mf.id), 0) as copies, (CASE WHEN ");
    sql += safeFileCondition();
    sql += QStringLiteral(
        " THEN 1 ELSE 0 END) as is_safe, (SELECT v.label FROM copies fc5 JOIN volumes v ON v.id = fc5.volume_id AND "
        "v.is_backup = 1 WHERE fc5.file_id = mf.id LIMIT 1) as backup_label, COALESCE((SELECT GROUP_CONCAT(tag, "
        "'|') FROM tags WHERE file_id = mf.id), '') as tags FROM files mf WHERE mf.lat BETWEEN ? AND ? AND mf.lng "
        "BETWEEN ? AND ? AND mf.lat != 0 AND mf.lng != 0");
    // This placeholder must stay the last, because run appends the media type after the four box
    // values.
    if (withMediaType)
        sql += QStringLiteral(" AND mf.media_type = ?");
    sql += QStringLiteral(" ORDER BY mf.created_at DESC");
    return sql;
}

std::optional<PlaceBox> placeBoxFor(const PlaceProperties &p, const QList<MapPin> &searchResults,
    const std::function<void(int, const QString &)> &geoLog)
{
    // The service's own box is used only when all four sides are there; otherwise the centre
    // decides, and without a centre there is no box.
    if (p.lat1 && p.lat2 && p.lon1 && p.lon2)
        return PlaceBox{*p.lat1, *p.lat2, *p.lon1, *p.lon2};
    if (!p.lat || !p.lon)
        return std::nullopt;
    const double lat = *p.lat;
    const double lon = *p.lon;
    const QString type = p.resultType.value_or(QString());
    // A centre at 44, 11 gives latitudes 41.5 to 46.5 and longitudes 8.5 to 13.5, without looking
    // at the pins.
    if (type == QLatin1String("state") || type == QLatin1String("region")) {
        const PlaceBox box{lat - kRegionHalfSide, lat + kRegionHalfSide, lon - kRegionHalfSide, lon + kRegionHalfSide};
        geoLog(1, QStringLiteral("bbox state/region centro±2.5: ") + boxText(box));
        return box;
    }
    // For a country the caller only centres the map and merges nothing.
    if (type == QLatin1String("country"))
        return std::nullopt;
    QList<MapPin> located;
    QList<MapPin> near;
    for (const MapPin &pin : searchResults) {
        if (!hasRealCoordinates(pin))
            continue;
        // This list serves only the count in the log line; the box is computed from the near pins.
        located << pin;
        if (isNearPlace(pin, lat, lon))
            near << pin;
    }
    geoLog(1, QStringLiteral("no bbox from API (%1), gpsNear=%2/%3").arg(type).arg(near.size()).arg(located.size()));
    // The fallback when no pin is near: a centre at 44, 11 gives 43.2 to 44.8 by 10.2 to 11.8.
    PlaceBox box{lat - kCentreHalfSide, lat + kCentreHalfSide, lon - kCentreHalfSide, lon + kCentreHalfSide};
    // Near pins replace the fallback entirely. With latitudes from 43.7 to 43.9 the box runs from
    // 43.6 to 44.0, so it follows the user's files and need not contain the service's centre.
    if (!near.isEmpty()) {
        const auto [south, north] = std::minmax_element(
            near.begin(), near.end(), [](const MapPin &a, const MapPin &b) { return a.lat < b.lat; });
        const auto [west, east] = std::minmax_element(
            near.begin(), near.end(), [](const MapPin &a, const MapPin &b) { return a.lng < b.lng; });
        box = PlaceBox{
            south->lat - kNearMargin, north->lat + kNearMargin, west->lng - kNearMargin, east->lng + kNearMargin};
    }
    geoLog(1, QStringLiteral("computed bbox (%1): ").arg(type) + boxText(box));
    return box;
}

// ---- the run ----

PlaceSearch::PlaceSearch(MapPart &map, MapHost &host)
    : m_map(map)
    , m_host(host)
{ }

PlaceSearch::~PlaceSearch()
{
    // Pending refreshes are cancelled here; runs still suspended notice the end through m_alive,
    // which expires with the members.
    for (quint64 id : m_refreshTimers)
        clock().cancel(id);
}

// True once a newer search has changed the generation or the home no longer exists; a result must
// then not be shown.
bool PlaceSearch::stale(qint64 generation) const
{
    return m_host.searchGeneration() != generation || !m_host.homeExists();
}

void PlaceSearch::geoLog(int level, const QString &message, const QString &key) const
{
    // Lines are written at level 1 or 2 in this code, so a log level of 0 silences them all.
    if (m_host.searchLogLevel() >= level)
        log(withoutKey(QStringLiteral("[GEO] ") + message, key));
}

void PlaceSearch::scheduleThumbRefresh(qint64 afterMs)
{
    std::weak_ptr<bool> alive = m_alive;
    // The callback needs its own id to remove itself from the list, yet the id is known only once
    // schedule returns, hence the shared cell filled afterwards.
    auto id = std::make_shared<quint64>(0);
    *id = clock().schedule(afterMs, false, [this, alive, id] {
        // Checked before any member is used, because the callback holds a bare this pointer.
        if (alive.expired())
            return;
        std::erase(m_refreshTimers, *id);
        if (m_host.homeExists())
            m_map.bumpThumbRefresh();
    });
    m_refreshTimers.push_back(*id);
}

QCoro::Task<GeocoderConfig> PlaceSearch::readConfig()
{
    GeocoderConfig config;
    // The host is used only before the first suspension; after that only locals are touched, so
    // this coroutine can finish even if its object is gone. Without an open catalogue the settings
    // stay empty and the keyless service is chosen.
    if (const std::shared_ptr<CatalogueDatabase> db = m_host.catalogueDatabase()) {
        QCoro::Task<std::optional<QString>> base
            = settingsGet(*db, settingsKey::geocoderBaseUrl, settingsKey::localDevice);
        config.baseUrl = (co_await std::move(base)).value_or(QString()).trimmed();
        QCoro::Task<std::optional<QString>> key
            = settingsGet(*db, settingsKey::geocoderApiKey, settingsKey::localDevice);
        config.apiKey = (co_await std::move(key)).value_or(QString()).trimmed();
        QCoro::Task<std::optional<QString>> keyless
            = settingsGet(*db, settingsKey::geocoderKeylessUrl, settingsKey::localDevice);
        config.keylessUrl = (co_await std::move(keyless)).value_or(QString()).trimmed();
    }
    // For the keyless address the environment variable wins over the setting, and the setting over
    // the built-in default. It does not override a complete keyed configuration.
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv("CORVANTA_GEOCODER_URL"));
    if (!fromEnvironment.isEmpty())
        config.keylessUrl = fromEnvironment;
    else if (config.keylessUrl.isEmpty())
        config.keylessUrl = kDefaultKeylessUrl;
    co_return config;
}

QCoro::Task<> PlaceSearch::mergePlaceResults(QString q, qint64 generation, QList<MapPin> gps)
{
    std::weak_ptr<bool> alive = m_alive;
    // The counter is held through its own shared pointer, so the decrement at the end is valid
    // even if this object was destroyed while the run was suspended.
    std::shared_ptr<int> running = m_running;
    ++*running;
    // The key is known once the settings are read; every line logged after that hides it.
    auto key = std::make_shared<QString>();
    // A standard exception from any step ends here, so the caller sees a failed lookup as a
    // finished task; whatever the run had already changed on the map stays.
    try {
        QCoro::Task<> task = run(q, generation, std::move(gps), key);
        co_await std::move(task);
    } catch (const std::exception &e) {
        if (!alive.expired())
            log(withoutKey(QStringLiteral("Geo-merge error: ") + QString::fromUtf8(e.what()), *key));
    }
    --*running;
}

QCoro::Task<> PlaceSearch::run(QString q, qint64 generation, QList<MapPin> gps, std::shared_ptr<QString> key)
{
    // After every co_await below this pointer is tested before a member is used, since the object
    // may have been destroyed meanwhile. The parameters and locals live in the coroutine frame and
    // remain valid.
    std::weak_ptr<bool> alive = m_alive;
    geoLog(1, QStringLiteral("geo-merge START id=%1 cur=%2").arg(generation).arg(m_host.searchGeneration()), *key);

    QCoro::Task<GeocoderConfig> read = readConfig();
    const GeocoderConfig config = co_await std::move(read);
    if (alive.expired())
        co_return;
    if (config.keyed())
        *key = config.apiKey;
    // Built before any waiting, so an address that is not allowed throws before anything is sent.
    const QUrl address = geocoderRequestUrl(config, q);

    if (!config.keyed()) {
        // At most one request a second; a run that went stale while waiting sends nothing.
        const qint64 interval = m_options.keylessIntervalMs;
        // A loop, because another run may have sent while this one slept. With a last send at 5000
        // and the time at 5400 it sleeps 600 ms; if two runs wake at 6000, the first records 6000
        // and the second waits until 7000.
        while (m_lastKeylessSendAt && clock().monotonicMs() < *m_lastKeylessSendAt + interval) {
            QCoro::Task<> wait = sleepFor(*m_lastKeylessSendAt + interval - clock().monotonicMs());
            co_await std::move(wait);
            if (alive.expired())
                co_return;
        }
        if (stale(generation)) {
            geoLog(1, QStringLiteral("ABORTED before HTTP (stale)"), *key);
            co_return;
        }
        // No suspension lies between the loop's last test and this line, so two runs cannot both
        // claim the same slot.
        m_lastKeylessSendAt = clock().monotonicMs();
    }

    QCoro::Task<GeocoderReply> fetch = fetchGeocoder(address, m_options);
    const GeocoderReply reply = co_await std::move(fetch);
    if (alive.expired())
        co_return;
    geoLog(1, QStringLiteral("HTTP %1 id=%2 cur=%3").arg(reply.status).arg(generation).arg(m_host.searchGeneration()),
        *key);
    if (stale(generation)) {
        geoLog(1, QStringLiteral("ABORTED after HTTP (stale)"), *key);
        co_return;
    }
    // Any other status leaves the label, the map and the results as they were.
    if (reply.status != 200)
        co_return;

    // The parser is picked by the same test that chose the request address, so the two always
    // match.
    const std::optional<PlaceAnswer> answer
        = config.keyed() ? parseGeocoderAnswer(reply.body) : parseKeylessAnswer(reply.body);
    if (!answer)
        co_return;
    if (const std::optional<double> confidence = answer->confidence(); confidence && *confidence < kMinConfidence) {
        geoLog(1,
            QStringLiteral("confidence troppo bassa (%1) per \"%2\", salto il geo-merge")
                .arg(coordinateText(*confidence), q),
            *key);
        co_return;
    }
    PlaceProperties p;
    answer->readLabelFields(p);
    // The label is set only when the search itself brought no located pins; otherwise it is
    // cleared.
    if (m_host.homeExists())
        m_host.setGeoPlaceLabel(gps.isEmpty() ? std::optional<QString>(placeLabel(p, q)) : std::nullopt);
    answer->readBoxFields(p);

    const auto boxLog = [this, key](int level, const QString &message) { geoLog(level, message, *key); };
    const std::optional<PlaceBox> found = placeBoxFor(p, m_host.searchResults(), boxLog);
    if (!found) {
        // A place with a centre but no box, such as a country, moves the view and ends the run
        // without a database query.
        if (p.lat && p.lon) {
            m_map.suppressNextMapMove();
            m_map.runMapScript(
                QStringLiteral("map.setView([%1, %2], 6);").arg(coordinateText(*p.lat), coordinateText(*p.lon)));
        }
        co_return;
    }
    const PlaceBox box = *found;

    // Set together with the suppression before the script moves the map, so both are in force when
    // the move happens. The limit is a point on the monotonic clock, not a duration.
    m_map.setIgnoreAreaFilterUntil(clock().monotonicMs() + kIgnoreAreaFilterMs);
    m_map.suppressNextMapMove();
    // The pins passed in decide only what the map shows; the query below still covers the whole
    // box of the place.
    if (!gps.isEmpty()) {
        double s = gps.front().lat, n = s, w = gps.front().lng, e = w;
        for (const MapPin &pin : gps) {
            s = std::min(s, pin.lat);
            n = std::max(n, pin.lat);
            w = std::min(w, pin.lng);
            e = std::max(e, pin.lng);
        }
        // The corners go in as south-west, then north-east. Pins at 43.7, 10.3 and 43.9, 10.6 give
        // [[43.7,10.3],[43.9,10.6]].
        m_map.runMapScript(QStringLiteral("map.fitBounds([[%1,%2],[%3,%4]], {padding:[30,30]});")
                               .arg(coordinateText(s), coordinateText(w), coordinateText(n), coordinateText(e)));
    } else {
        m_map.runMapScript(
            QStringLiteral("map.fitBounds([[%1,%2],[%3,%4]], {padding:[20,20]});")
                .arg(coordinateText(box.s), coordinateText(box.w), coordinateText(box.n), coordinateText(box.e)));
    }

    const std::shared_ptr<CatalogueDatabase> db = m_host.catalogueDatabase();
    if (!db)
        fail(QStringLiteral("catalogo non aperto"));
    const std::optional<int> mediaType = m_host.mediaTypeFilter();
    // The order must match the placeholders of placeAreaQuery: south, north, west, east, then the
    // optional media type.
    std::vector<SqlVariable> args;
    args.push_back(SqlVariable::withReal(box.s));
    args.push_back(SqlVariable::withReal(box.n));
    args.push_back(SqlVariable::withReal(box.w));
    args.push_back(SqlVariable::withReal(box.e));
    if (mediaType)
        args.push_back(SqlVariable::withInt(*mediaType));
    QCoro::Task<std::vector<ResultRow>> query
        = selectRows(customSelect(*db, placeAreaQuery(mediaType.has_value()), std::move(args)));
    const std::vector<ResultRow> rows = co_await std::move(query);
    if (alive.expired())
        co_return;
    geoLog(1,
        QStringLiteral("DB: %1 gpsInBbox. id=%2 cur=%3")
            .arg(rows.size())
            .arg(generation)
            .arg(m_host.searchGeneration()),
        *key);
    if (stale(generation)) {
        geoLog(1, QStringLiteral("ABORTED after DB (stale)"), *key);
        co_return;
    }

    // Read only now, after the last suspension, so that the merge starts from the results as they
    // currently stand and not as they were before the request.
    const QList<MapPin> results = m_host.searchResults();
    QSet<QString> existing;
    for (const MapPin &pin : results)
        existing.insert(pin.id);
    QList<MapPin> newPins;
    QStringList collected;
    for (const ResultRow &row : rows) {
        if (!isNewPlaceRow(row, existing))
            continue;
        newPins << pinFromPlaceRow(row);
        // Rows arrive newest first, so these are the 20 most recent of the new pins.
        if (collected.size() < kCollectedNewLines) {
            const MapPin &pin = newPins.back();
            collected << QStringLiteral("  cre=%1 [%2] %3").arg(dayText(pin.createdAt), pin.mediaKind, pin.name);
        }
    }
    geoLog(1, QStringLiteral("newPins=%1 (exist=%2)").arg(newPins.size()).arg(results.size()), *key);
    if (m_host.searchLogLevel() > 1) {
        geoLog(2, QStringLiteral("--- FIRST 20 NEW GPS PINS (sort field) ---"), *key);
        for (const QString &line : collected)
            geoLog(2, line, *key);
        geoLog(2, QStringLiteral("--- END NEW GPS ---"), *key);
    }
    if (newPins.isEmpty() || !m_host.homeExists()) {
        geoLog(1, QStringLiteral("ABORTED: newPins empty or unmounted"), *key);
        co_return;
    }

    const qsizetype t = results.size();
    const qsizetype a = newPins.size();
    // Keeps a specific text search from being swamped by its surroundings. With 10 text results 30
    // new pins are merged and 31 are not; up to 20 are merged whatever the ratio, and with no text
    // result there is no limit.
    if (t >= 1 && a > 20 && a > 3 * t) {
        log(withoutKey(QStringLiteral("[SEARCH] geo-merge \"%1\": SALTATO — %2 GPS nell'area travolgerebbero i %3 "
                                      "risultati testuali, resta sulla ricerca specifica")
                           .arg(q)
                           .arg(a)
                           .arg(t),
            *key));
        co_return;
    }

    const QList<MapPin> merged = mergeGeoResults(results, newPins);
    m_host.showGeoMergedResults(merged);
    geoLog(1, QStringLiteral("MERGED tot=%1").arg(merged.size()), *key);
    // Both refreshes are counted from this moment, at 3 and 8 seconds; they do not follow one
    // another.
    if (a <= kMaxRefreshBumps) {
        scheduleThumbRefresh(kFirstThumbRefreshMs);
        scheduleThumbRefresh(kSecondThumbRefreshMs);
    }
    // Needed only to mark the new entries in the detailed log below.
    QSet<QString> added;
    for (const MapPin &pin : newPins)
        added.insert(pin.id);
    if (m_host.searchLogLevel() > 1) {
        geoLog(2, QStringLiteral("--- TOP-30 MERGED (dateTaken DESC) ---"), *key);
        for (qsizetype i = 0; i < std::min<qsizetype>(merged.size(), kTopMergedLines); ++i) {
            const MapPin &pin = merged[i];
            geoLog(2,
                QStringLiteral("  %1 %2 %3 [%4] %5")
                    .arg(i + 1, 2)
                    .arg(added.contains(pin.id) ? QStringLiteral("*NEW") : QStringLiteral("    "),
                        dayText(pin.createdAt), pin.mediaKind, pin.name),
                *key);
        }
        geoLog(2, QStringLiteral("--- END TOP-30 ---"), *key);
    }
    log(withoutKey(
        QStringLiteral("[SEARCH] geo-merge \"%1\": +%2 GPS → tot %3").arg(q).arg(a).arg(merged.size()), *key));

    // The result list keeps every merged entry, while the map page receives only those with a
    // position.
    QList<MapPin> positioned;
    for (const MapPin &pin : merged) {
        if (hasRealCoordinates(pin))
            positioned << pin;
    }
    if (m_host.searchLogLevel() > 0 && !positioned.isEmpty()) {
        log(QStringLiteral("[GPS_LIST] --- GPS dopo geo-merge ---"));
        for (const MapPin &pin : positioned.mid(0, kGpsListLines)) {
            log(withoutKey(QStringLiteral("[GPS_LIST]   %1 %2 (%3,%4)")
                               .arg(dayText(pin.createdAt), pin.name, QString::number(pin.lat, 'f', 4),
                                   QString::number(pin.lng, 'f', 4)),
                *key));
        }
        log(QStringLiteral("[GPS_LIST] --- FINE (%1 GPS) ---").arg(positioned.size()));
    }
    m_map.runMapScript(QStringLiteral("setPins(") + pinsJsonArray(positioned) + QLatin1Char(')'));
}

} // namespace corvanta
