#pragma once

#include <QStringList>

#include <memory>
#include <vector>

#include "catalogue/catalogue_database.h"
#include "kit/manual_clock.h"
#include "volumes/volume_scan.h"

namespace corvanta::testing {

// A controller stand-in around a real catalogue in the temporary support folder.
class FakeScanHost : public ScanHost {
public:
    FakeScanHost();
    ~FakeScanHost() override;

    const SqlExecutor &catalogue() const override { return *database; }
    bool catalogueUsable() const override { return usable; }
    bool homeExists() const override { return mounted; }
    void requestRedraw() override
    {
        ++redraws;
        if (onRedraw)
            onRedraw();
    }
    ScanProgress &progress() override { return scanProgress; }
    bool skipWhatsApp() const override { return skipWhatsAppFiles; }
    void showFileCount(qint64 count) override { fileCount = count; }
    VolumeRootMap volumeRoots() const override { return roots; }
    QStringList mirrorRawFolders() const override { return mirrors; }
    bool phoneActive() const override { return false; }
    QCoro::Task<bool> isSystemIdle(int minutes) override;
    void postponeScan(qint64 volumeId, const QString &scanRoot) override;
    void refreshPinsInBackground() override { ++pinRefreshes; }
    QCoro::Task<bool> recordBackupOrphan(qint64 fileId) override;
    QCoro::Task<> refreshOrphanNotice() override;
    void showScanEndDialog(ScanEndDialog dialog) override { dialogs.push_back(dialog); }
    bool backupRunning() const override { return backup; }
    bool mirrorRunning() const override { return mirror; }
    std::optional<QString> mountedPath(qint64 volumeId, const QString &storedFolder) const override;
    QCoro::Task<> runScan(qint64 volumeId, QString scanRoot, ScanFlags request) override;
    QCoro::Task<> refreshPins() override;
    void checkBackupWarningsInBackground() override { ++warningChecks; }

    // Catalogue helpers.
    qint64 addVolume(const QString &label, const QString &scanFrom, bool isBackup = false, int type = 0);
    void exec(const QString &sql, SqlArgs args = {});
    // "hash|name|size|created_at|lat|lng|media_type" per file, sorted by name.
    QStringList fileRows();
    // "device_id|path|status|volume_id" per copy, sorted.
    QStringList copyRows();
    std::optional<qint64> lastScanned(qint64 volumeId);
    // Each row's values joined with "|".
    QStringList rowsAsText(const QString &sql);

    std::unique_ptr<CatalogueDatabase> database;
    bool mounted = true;
    bool usable = true;
    bool idle = true;
    bool backup = false;
    bool mirror = false;
    int redraws = 0;
    int pinRefreshes = 0;
    int orphanNotices = 0;
    int warningChecks = 0;
    std::vector<ScanEndDialog> dialogs;
    std::vector<std::pair<qint64, QString>> postponed;
    // When set, runScan records the call instead of scanning.
    bool recordScansOnly = false;
    std::vector<std::tuple<qint64, QString, bool, bool, bool>> scanCalls;
    std::function<void()> duringScan;
    std::function<void()> onRedraw;
    VolumeRootMap roots;
    QStringList mirrors;

    // Reports reach the screen only while it exists, as in the program.
    ScanProgress scanProgress{[this] {
        if (mounted)
            requestRedraw();
    }};
    bool skipWhatsAppFiles = true;
    qint64 fileCount = 0;
};

// Runs a task to its end, letting a manual clock's zero-delay waits through.
void runWithClock(QCoro::Task<> task, ManualClock &clock);

} // namespace corvanta::testing
