#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "catalogue/catalogue_database.h"
#include "platform/clock.h"
#include "volumes/volumes_host.h"

namespace corvanta::testing {

// The program around a volumes part: a catalogue of the test's, an idle computer,
// nothing else running.
class FakeVolumesHost final : public VolumesHost {
public:
    QObject *context() override { return &object; }
    bool homeExists() const override { return mounted; }
    void notifyChanged() override { ++notifications; }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return database; }
    QObject *uiContext() const override { return nullptr; }
    void showFileCount(qint64 count) override { fileCount = count; }
    bool phoneActive() const override { return false; }
    void showMapWebView() override { }
    QCoro::Task<> refreshPins() override
    {
        ++pinRefreshes;
        // Holds the caller (a watcher's event queue) as a slow pin reload would.
        while (refreshGate && !refreshGate())
            co_await sleepFor(1);
    }
    QStringList mirrorRawFolders() const override { return {}; }
    bool backupRunning() const override { return backup; }
    bool mirrorRunning() const override { return false; }
    QCoro::Task<bool> isSystemIdle(int) override { co_return true; }
    QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &, qint64 fileId) override
    {
        orphanChecks.append(fileId);
        co_return orphanAnswer;
    }
    QCoro::Task<> refreshOrphanNotice() override
    {
        ++orphanNotices;
        co_return;
    }
    QCoro::Task<> checkBackupWarnings() override { co_return; }
    void addWatchedPin(const WatchedPin &pin) override { pins.append(pin); }
    void removePinsAtPath(const QString &path) override { removedPinPaths.append(path); }

    QObject object;
    std::shared_ptr<CatalogueDatabase> database;
    bool mounted = true;
    bool backup = false;
    bool orphanAnswer = false;
    QList<qint64> orphanChecks;
    int orphanNotices = 0;
    QList<WatchedPin> pins;
    QStringList removedPinPaths;
    int notifications = 0;
    int pinRefreshes = 0;
    // While set and answering false, pin refreshes wait (on the clock seam).
    std::function<bool()> refreshGate;
    qint64 fileCount = 0;
};

} // namespace corvanta::testing
