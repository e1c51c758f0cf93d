/*
 * Stands between the map code and a real host: general services such as the catalogue, volumes and
 * totals are forwarded to the wrapped host, while search state is answered from public fields that
 * a test sets directly. Calls that would start a search or open a file only leave an entry in a
 * list. Merged results are both logged and fed back, so a later read of the search results sees
 * them.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include "kit/url_recorder.h"
#include "map/map_host.h"

namespace corvanta::testing {

// The shell's map host, with the search state given by the test and the search and
// the system opener recorded.
class RecordingMapHost final : public MapHost {
public:
    // Only a reference is kept, so the wrapped host must outlive this object.
    explicit RecordingMapHost(MapHost &inner)
        : inner(inner)
    { }

    QObject *context() override { return inner.context(); }
    // The controller need not be started, so its start-up sequence stays out of the log.
    bool homeExists() const override { return exists; }
    void notifyChanged() override { inner.notifyChanged(); }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return inner.catalogueDatabase(); }
    const VolumesPart &volumes() const override { return inner.volumes(); }
    QObject *uiContext() const override { return inner.uiContext(); }
    ThumbnailHost &thumbnailHost() override { return inner.thumbnailHost(); }
    void refreshTotals(std::shared_ptr<const SqlExecutor> db) override { inner.refreshTotals(std::move(db)); }

    bool textSearchActive() const override { return searchActive; }
    // Only the flag is cleared; results, field text and generation stay as the test left them.
    void endTextSearch() override { searchActive = false; }
    QList<MapPin> searchResults() const override { return results; }
    QString searchFieldText() const override { return fieldText; }
    QCoro::Task<> runSearch(QString text, bool allowPlaceLookup) override
    {
        // The flag is written as a number: "roma" with true is logged as "roma
        // allowPlaceLookup=1". Neither the results nor the generation change, so a test that needs
        // a newer search must raise generation itself.
        searches << QStringLiteral("%1 allowPlaceLookup=%2").arg(text).arg(allowPlaceLookup);
        co_return;
    }
    qint64 searchGeneration() const override { return generation; }
    std::optional<int> mediaTypeFilter() const override { return mediaType; }
    int searchLogLevel() const override { return logLevel; }
    void setGeoPlaceLabel(std::optional<QString> label) override { placeLabel = std::move(label); }
    void showGeoMergedResults(QList<MapPin> merged) override
    {
        results = merged;
        // Every merge is kept as its own entry, so a test can count the updates and not just see
        // the last one.
        mergeUpdates << merged;
    }
    void closeBrowserOnMapMove() override { }
    QCoro::Task<> openWithSystem(QString path) override
    {
        opened << path;
        co_return;
    }
    int thumbnailPort() const override { return 54324; }

    MapHost &inner;
    bool exists = true;
    bool searchActive = false;
    QList<MapPin> results;
    QString fieldText;
    qint64 generation = 0;
    std::optional<int> mediaType;
    int logLevel = 0;
    std::optional<QString> placeLabel;
    QList<QList<MapPin>> mergeUpdates;
    QStringList searches;
    QStringList opened;
};

} // namespace corvanta::testing
