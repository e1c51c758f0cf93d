#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_backup.h"

class QObject;

namespace corvanta {

class HomeController;

// The dialogs of the catalogue export and import; set by the screens' side (tests set
// their own). Unset, a chooser answers as dismissed, the confirmation as cancelled
// and a message shows nothing.
struct CatalogueBackupDialogs {
    // "export", "import", or none when dismissed.
    std::function<QCoro::Task<std::optional<QString>>(QObject *uiContext)> chooser;
    // The replacement warning: true only for "Replace all".
    std::function<QCoro::Task<bool>(QObject *uiContext)> confirmRestore;
    // A titled plain text with an OK button; completes when it closes.
    std::function<QCoro::Task<>(QObject *uiContext, QString title, QString text)> message;
};
void setCatalogueBackupDialogs(CatalogueBackupDialogs dialogs);

// The largest catalogue an import inflates, whatever the free space.
inline constexpr qint64 kCatalogueEntryCap = 16LL * 1024 * 1024 * 1024;
// What an import leaves free on the support folder's disk.
inline constexpr qint64 kImportFreeReserve = 1LL * 1024 * 1024 * 1024;

// The import-failed dialog's text for a refusal of this kind (none: a failure outside
// the archive's reading, such as the swap) with the error's own text as detail.
QString importFailureText(std::optional<CatalogueImportFailure> kind, const QString &error);

QCoro::Task<std::optional<QString>> showDatabaseBackupChooser(HomeController &home);
// Neither throws: a failure is logged and shown.
QCoro::Task<> exportDatabase(HomeController &home);
QCoro::Task<> importDatabase(HomeController &home);

// The import's swap is done: a new database over the catalogue file (the settings
// store on it), no volume of the old one mounted or watched, the detail panel closed.
void reopenCatalogueAfterImport(HomeController &home);
// The start-up's own steps for a catalogue that replaced another, without the start-up
// scan, the migrations and the agreement: late schema, search index, settings, the
// mounted drives' volumes and watchers, the old ids' scan checkpoints removed, volume
// list, warnings and notices. Throws when the file cannot be opened.
QCoro::Task<> takeUpCatalogue(HomeController &home);

// The blocking halves, run off the event loop. The snapshot file into the archive (a
// failure leaves an earlier archive of the same name as it was); the error's text,
// empty on success:
QString writeCatalogueArchive(const QString &snapshotPath, const QString &archivePath, const QString &password);

// How large an imported catalogue may be: `sizeCap` whatever the disk, and the entry
// and the catalogue rebuilt from it together within `spaceBytes`.
struct CatalogueImportLimits {
    qint64 sizeCap = kCatalogueEntryCap;
    qint64 spaceBytes = kCatalogueEntryCap * 2;
};
// An import's verdict: no failure when `target` holds the rebuilt catalogue.
struct CatalogueImportOutcome {
    std::optional<CatalogueImportFailure> failure;
    QString error;
    CatalogueImportReport report;
};
// The archive's entry streamed into `entryPath` (refused by its first bytes, bounded
// by its own header and the limits), then a new catalogue built in `target` from its
// rows (rebuildImportedCatalogue).
CatalogueImportOutcome readAndProveCatalogue(const QString &archivePath, const QString &password,
    const QString &entryPath, const QString &target, CatalogueImportLimits limits);

namespace catalogueBackupTesting {
// Replaces the import's size cap; none puts kCatalogueEntryCap back.
void setEntryCap(std::optional<qint64> bytes);
// Runs right before the swap's rename, on the event loop; a throw fails the import there.
void setBeforeSwap(std::function<void(const QString &catalogueFile)> hook);
// Runs right after the rename, before the new catalogue opens.
void setAfterSwap(std::function<void(const QString &catalogueFile)> hook);
} // namespace catalogueBackupTesting

} // namespace corvanta
