/*
 * Builds the set of callbacks through which a disk details dialog starts rescans, folder indexing
 * and orphan rescues. Each callback holds the controller weakly and hands over to a coroutine that
 * checks it before starting. The work itself is done by the controller's volumes and safety parts
 * and by rescanOneVolume.
 */
#include "shell/volume_manager.h"

#include <QPointer>

#include "shell/home_controller.h"
#include "shell/volume_actions.h"

namespace corvanta {
namespace {

// Coroutines of their own with their arguments by value: the dialog's configuration,
// and the lambdas in it, may go while one still runs.
QCoro::Task<> rescanFromManager(QPointer<HomeController> home, Volume volume)
{
    // Checked only at the start; from here on rescanOneVolume keeps its own watch on the
    // controller.
    if (!home)
        co_return;
    QCoro::Task<> rescanning = rescanOneVolume(*home, std::move(volume));
    co_await std::move(rescanning);
}

QCoro::Task<> addFolderFromManager(QPointer<HomeController> home)
{
    if (!home)
        co_return;
    QCoro::Task<> indexing = home->volumes().indexFolderAction();
    co_await std::move(indexing);
}

QCoro::Task<> rescueFromManager(QPointer<HomeController> home, qint64 volumeId)
{
    if (!home)
        co_return;
    QCoro::Task<> rescuing = rescueOrphansForVolume(*home, volumeId);
    co_await std::move(rescuing);
}

} // namespace

DiskDetailsConfig buildVolumeManagerConfig(HomeController &home)
{
    QPointer<HomeController> alive(&home);
    DiskDetailsConfig config;
    config.catalogueDatabase = home.catalogueDatabase();
    config.onRescanVolume = [alive](Volume volume) { return rescanFromManager(alive, std::move(volume)); };
    config.onAddFolder = [alive] { return addFolderFromManager(alive); };
    // Once the controller is gone this answers false, so a dialog that outlives it sees no backup
    // running.
    config.isBackupRunning = [alive] { return alive && alive->safety().backupRunning(); };
    config.onRescueOrphans = [alive](qint64 volumeId) { return rescueFromManager(alive, volumeId); };
    return config;
}

// Takes a plain reference, so the controller must exist at the call.
QCoro::Task<> rescueOrphansForVolume(HomeController &home, qint64 volumeId)
{
    QCoro::Task<> rescuing = home.safety().rescueOrphans(volumeId);
    co_await std::move(rescuing);
}

} // namespace corvanta
