#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "core/path_service.h"
#include "platform/clock.h"

namespace corvanta {

// What the one-time repairs of the catalogue work with. The pointers belong to the
// home controller and outlive the steps (the chain keeps a copy of the context).
struct MigrationContext {
    CatalogueDatabase *database = nullptr;
    const SettingsStore *settings = nullptr;
    // dataDir: the support folder, where the flag file lives.
    QString supportFolder;
    const VolumeRootMap *volumeRoots = nullptr;
    std::function<void(const QString &)> log;
    const Clock *clock = nullptr;
};

// A context over the real log and clock.
MigrationContext makeMigrationContext(CatalogueDatabase &database, const SettingsStore &settings,
    const QString &supportFolder, const VolumeRootMap &volumeRoots);

inline const QString kUnifiedCVolumesFlag = QStringLiteral("unified_c_volumes.flag");

// The fifteen steps, in start-up order.
QCoro::Task<> migrateHashVersion(MigrationContext context);
QCoro::Task<> migrateGeotagSyncBump(MigrationContext context);
QCoro::Task<> migrateZeroGpsToNull(MigrationContext context);
QCoro::Task<> migrateCreatedAtFromNames(MigrationContext context);
QCoro::Task<> migrateMediaTypeToInt(MigrationContext context);
QCoro::Task<> migratePhoneCopiesMissing(MigrationContext context);
QCoro::Task<> migrateDedupeScanVsPcLocal(MigrationContext context);
QCoro::Task<> migrateBackupOnlyPathMismatch(MigrationContext context);
QCoro::Task<> migrateStripDriveLetters(MigrationContext context);
QCoro::Task<> migrateUnifyCVolumes(MigrationContext context);
QCoro::Task<> migrateDedupeVolumes(MigrationContext context);
QCoro::Task<> migrateCleanupDuplicateVolumeCopies(MigrationContext context);
QCoro::Task<> migrateFixAbsoluteBackupPaths(MigrationContext context);
QCoro::Task<> migrateRemovePhantomPhoneCopies(MigrationContext context);
QCoro::Task<> migrateRemovePhantomPhoneDocCopies(MigrationContext context);
// Volumes over one folder tree of one disk become one (mergeOverlappingVolumes); it runs
// after the fifteen, at every start, and finds nothing once they are merged.
QCoro::Task<> migrateMergeOverlappingVolumes(MigrationContext context);

// Steps 1 to 8, one after the other; an error a step does not handle ends the group.
QCoro::Task<> runFirstMigrationGroup(MigrationContext context);
// Step 9 is awaited on its own (migrateStripDriveLetters); then the chain of steps 10
// to 15 is started: each link runs when the one before completed without error, and
// an error ends the chain (the caller's following links do not run).
QCoro::Task<> runMigrationChain(MigrationContext context);
// The second group as the start-up sequence runs it: step 9 awaited, then the chain
// started without waiting (through runDetached), followed by `next` (the drive watch)
// once every link has completed without error.
QCoro::Task<> runSecondMigrationGroup(MigrationContext context, std::function<QCoro::Task<>()> next = {});

} // namespace corvanta
