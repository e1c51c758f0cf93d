#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>

#include "map/map_host.h"
#include "shell/home_controller.h"
#include "shell/shell_map_host.h"

namespace corvanta::testing {

// The shell's host, with the search and the system opener recorded.
class RecordingMapHost final : public MapHost {
public:
    explicit RecordingMapHost(HomeController &home) : inner(makeShellMapHost(home)) {}

    std::shared_ptr<CatalogueDatabase> catalogue() const override { return inner->catalogue(); }
    // The controller is not started, so its start-up sequence stays out of the log.
    bool homeExists() const override { return exists; }
    void stateUpdate(const std::function<void()> &change) override { inner->stateUpdate(change); }
    bool textSearchActive() const override { return inner->textSearchActive(); }
    void setTextSearchActive(bool active) override { inner->setTextSearchActive(active); }
    QList<MapPin> searchResults() const override { return inner->searchResults(); }
    QString searchFieldText() const override { return inner->searchFieldText(); }
    QCoro::Task<> runSearch(QString text, bool allowPlaceLookup) override
    {
        searches << QStringLiteral("%1 allowPlaceLookup=%2").arg(text).arg(allowPlaceLookup);
        co_return;
    }
    void closeBrowserOnMapMove() override {}
    bool scanning() const override { return inner->scanning(); }
    const VolumeRootMap &volumeRoots() const override { return inner->volumeRoots(); }
    QCoro::Task<> openWithSystem(QString path) override
    {
        opened << path;
        co_return;
    }
    int thumbnailPort() const override { return 54324; }

    std::unique_ptr<MapHost> inner;
    bool exists = true;
    QStringList searches;
    QStringList opened;
};

// Receives what a page hands to the user's browser (QDesktopServices' URL handler).
class UrlRecorder final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace corvanta::testing
