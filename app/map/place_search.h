#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/uri_component.h"
#include "map/map_pin.h"

namespace corvanta {

class MapHost;
class MapPart;
class ResultRow;

// Where the geocoder is. With both the keyed service's address and its key set the
// keyed service answers; otherwise the keyless one.
struct GeocoderConfig {
    QString baseUrl;
    QString apiKey;
    QString keylessUrl;
    bool keyed() const { return !baseUrl.isEmpty() && !apiKey.isEmpty(); }
};

// Limits of one exchange with the geocoder.
struct PlaceSearchOptions {
    // Connect, headers and body together; Qt's own time-out counts only silence.
    qint64 exchangeLimitMs = 5000;
    // A one-result answer is a few KB.
    qint64 maxBodyBytes = 1024 * 1024;
    // The keyless service asks for at most one request per second.
    qint64 keylessIntervalMs = 1000;
};

// The fields of the answer the place search uses; each may be missing.
struct PlaceProperties {
    std::optional<QString> city;
    std::optional<QString> country;
    std::optional<QString> formatted;
    std::optional<double> lat1, lat2, lon1, lon2;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<QString> resultType;
};

// South, north, west and east, in degrees.
struct PlaceBox {
    double s = 0, n = 0, w = 0, e = 0;
};

// The `properties` of the answer's first feature, in the keyed service's form. Each
// field is type-checked when the run reads it, so what the run did before a bad field
// stays done; a field of another type throws.
struct PlaceAnswer {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();

    std::optional<double> confidence() const;
    // city, country and formatted.
    void readLabelFields(PlaceProperties &out) const;
    // bbox, lat, lon and result_type.
    void readBoxFields(PlaceProperties &out) const;
};

// https anywhere; plain http only to 127.0.0.1, so the key never travels in the clear.
bool isAllowedGeocoderUrl(const QUrl &url);
// The request of a query, keyed or keyless by the configuration; fails on an address
// that is not allowed.
QUrl geocoderRequestUrl(const GeocoderConfig &config, const QString &q);
// The keyed service's answer: none when it has no features; a body that is no JSON
// object, or features of another shape, throws.
std::optional<PlaceAnswer> parseGeocoderAnswer(const QByteArray &body);
// The keyless service's first result mapped onto the keyed form: none without results.
std::optional<PlaceAnswer> parseKeylessAnswer(const QByteArray &body);

// "<city>, <country>", else the first two parts of the formatted address (or of q).
QString placeLabel(const PlaceProperties &p, const QString &q);
// The text with every occurrence of the key, plain or encoded, replaced by "***".
QString withoutKey(QString text, const QString &key);
// Shortest round-trip decimal in the C locale (41.9 stays "41.9").
QString coordinateText(double value);

bool hasRealCoordinates(const MapPin &pin);
bool isNearPlace(const MapPin &pin, double lat, double lon);
bool isNewPlaceRow(const ResultRow &row, const QSet<QString> &existing);
MapPin pinFromPlaceRow(const ResultRow &row);
// The results followed by the new pins, newest first; undated pins last, ties in order.
QList<MapPin> mergeGeoResults(const QList<MapPin> &results, const QList<MapPin> &newPins);
// The geotagged files inside a box. Arguments: s, n, w, e, then the media type when
// withMediaType.
QString placeAreaQuery(bool withMediaType);

// The box of an answer: its own, else one completed from its centre by its type (none
// for a country, or without a centre). Progress goes to geoLog(level, message).
std::optional<PlaceBox> placeBoxFor(const PlaceProperties &p, const QList<MapPin> &searchResults,
    const std::function<void(int, const QString &)> &geoLog);

// The place lookup of a text search: asks the geocoder where the place is, moves the map
// there and merges the geotagged files of the place's box into the search results.
class PlaceSearch final {
    Q_DISABLE_COPY_MOVE(PlaceSearch)
public:
    PlaceSearch(MapPart &map, MapHost &host);
    ~PlaceSearch();

    void setOptions(PlaceSearchOptions options) { m_options = options; }
    const PlaceSearchOptions &options() const { return m_options; }
    // Runs started and not yet ended.
    int runningCount() const { return *m_running; }

    QCoro::Task<> mergePlaceResults(QString q, qint64 generation, QList<MapPin> gps);

private:
    QCoro::Task<> run(QString q, qint64 generation, QList<MapPin> gps, std::shared_ptr<QString> key);
    QCoro::Task<GeocoderConfig> readConfig();
    bool stale(qint64 generation) const;
    void geoLog(int level, const QString &message, const QString &key) const;
    void scheduleThumbRefresh(qint64 afterMs);

    MapPart &m_map;
    MapHost &m_host;
    PlaceSearchOptions m_options;
    std::optional<qint64> m_lastKeylessSendAt;
    std::vector<quint64> m_refreshTimers;
    std::shared_ptr<int> m_running = std::make_shared<int>(0);
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace corvanta
