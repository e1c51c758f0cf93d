/*
 * Stands in for the scan's host, with a real catalogue database behind it and plain public fields
 * for everything else. Tests set fields to steer the answers, let scanVolume call back into the
 * host, then read the counters, recorded calls and catalogue rows. Synchronous helpers drive the
 * database coroutines through runTask, while runWithClock drives a task that also waits on a
 * manual clock.
 */
#include "volumes/scan_host_fake.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "kit/catalogue_text.h"
#include "kit/run_task.h"
#include "safety/backup_orphans.h"

namespace corvanta::testing {

FakeScanHost::FakeScanHost()
    : database(std::make_unique<CatalogueDatabase>())
{
    runTask(createBackupOrphanLogTable(*database));
}

FakeScanHost::~FakeScanHost()
{
    // Closing has to finish here, because the database object is freed right after this body.
    runTask(closeCatalogueDatabase(*database));
}

QCoro::Task<bool> FakeScanHost::recordBackupOrphan(qint64 fileId)
{
    return corvanta::recordBackupOrphan(*database, fileId);
}

QCoro::Task<bool> FakeScanHost::isSystemIdle(int)
{
    co_return idle;
}

void FakeScanHost::postponeScan(qint64 volumeId, const QString &scanRoot)
{
    postponed.emplace_back(volumeId, scanRoot);
}

QCoro::Task<> FakeScanHost::refreshOrphanNotice()
{
    ++orphanNotices;
    co_return;
}

std::optional<QString> FakeScanHost::mountedPath(qint64 volumeId, const QString &storedFolder) const
{
    return corvanta::mountedPath(roots, volumeId, storedFolder);
}

QCoro::Task<> FakeScanHost::runScan(qint64 volumeId, QString scanRoot, ScanFlags request)
{
    // The hook runs before the recording check, so it fires for recorded calls as well as for real
    // scans.
    if (duringScan)
        duringScan();
    if (recordScansOnly) {
        scanCalls.emplace_back(volumeId, scanRoot, request.fullRescan, request.force, request.immediate);
        co_return;
    }
    co_await scanVolume(*this, volumeId, scanRoot, request);
}

QCoro::Task<> FakeScanHost::refreshPins()
{
    // Shares its counter with refreshPinsInBackground, so the total covers awaited and background
    // refreshes alike.
    ++pinRefreshes;
    co_return;
}

qint64 FakeScanHost::addVolume(const QString &label, const QString &scanFrom, bool isBackup, int type)
{
    // The serial number derives from the label, so label A gives SERIAL-A and two volumes with the
    // same label share a serial. scanFrom fills both root_path and scan_from.
    exec(QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, ignored, is_backup) "
                        "VALUES (?, ?, ?, ?, ?, 0, ?)"),
        {label, type, scanFrom, QStringLiteral("SERIAL-%1").arg(label), scanFrom, isBackup});
    // Taking the highest id as the new row's relies on ids growing with each insert.
    const auto row = runTask(firstRowOf(customSelect(*database, QStringLiteral("SELECT MAX(id) AS id FROM volumes"))));
    return readColumn<qint64>(row, QStringLiteral("id"));
}

void FakeScanHost::exec(const QString &sql, SqlArgs args)
{
    runTask(executeSql(*database, sql, std::move(args)));
}

QStringList FakeScanHost::rowsAsText(const QString &sql)
{
    return joinedRows(*database, sql);
}

QStringList FakeScanHost::fileRows()
{
    return rowsAsText(
        QStringLiteral("SELECT hash, name, size, created_at, lat, lng, media_type FROM files ORDER BY name"));
}

QStringList FakeScanHost::copyRows()
{
    return rowsAsText(QStringLiteral("SELECT device_id, path, status, volume_id FROM copies ORDER BY path, device_id"));
}

std::optional<qint64> FakeScanHost::lastScanned(qint64 volumeId)
{
    const auto row = runTask(firstRowOf(customSelect(
        *database, QStringLiteral("SELECT last_scanned FROM volumes WHERE id = ?"), {SqlVariable::withInt(volumeId)})));
    return readOptionalColumn<qint64>(row, QStringLiteral("last_scanned"));
}

namespace {
// Stores an exception instead of letting it escape, and sets done on both paths, so the loop in
// runWithClock also ends when the task throws. The pointers refer to that function's locals.
QCoro::Task<> markDone(QCoro::Task<> task, bool *done, std::exception_ptr *failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
}
} // namespace

void runWithClock(QCoro::Task<> task, ManualClock &clock)
{
    bool done = false;
    std::exception_ptr failure;
    auto wrapper = markDone(std::move(task), &done, &failure);
    QElapsedTimer limit;
    limit.start();
    // Each pass serves both kinds of waiting, first the manual clock and then Qt events for up to
    // 5 ms. The limit uses real time, so a task that hangs ends in an exception after 60 seconds.
    while (!done && limit.elapsed() < 60'000) {
        clock.runDue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!done)
        throw std::runtime_error("task did not finish");
}

} // namespace corvanta::testing
