#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class HomeController;

// The dialogs of the catalogue export and import; set by the screens' side (tests set
// their own). Unset, a chooser answers as dismissed, the confirmation as cancelled
// and a message shows nothing.
// A dialog with a running bar shown while an import works; it goes when the handle is
// closed or dropped, and nothing else closes it.
class CatalogueProgress {
public:
    virtual ~CatalogueProgress() = default;
    virtual void close() = 0;
};

struct CatalogueBackupDialogs {
    // "export", "import", or none when dismissed.
    std::function<QCoro::Task<std::optional<QString>>(QObject *uiContext)> chooser;
    // The replacement warning: true only for "Replace all".
    std::function<QCoro::Task<bool>(QObject *uiContext)> confirmRestore;
    // A titled plain text with an OK button; completes when it closes.
    std::function<QCoro::Task<>(QObject *uiContext, QString title, QString text)> message;
    // The import's progress, from the password to the last step.
    std::function<std::unique_ptr<CatalogueProgress>(QObject *uiContext, QString title, QString text)> progress;
};
void setCatalogueBackupDialogs(CatalogueBackupDialogs dialogs);

// The largest catalogue an import inflates, whatever the free space.
inline constexpr qint64 kCatalogueEntryCap = 16LL * 1024 * 1024 * 1024;
// What an import leaves free on the support folder's disk.
inline constexpr qint64 kImportFreeReserve = 1LL * 1024 * 1024 * 1024;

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

// The blocking halves, run off the event loop; each answers the error's text, empty on
// success. The snapshot file into the archive (a failure leaves an earlier archive of
// the same name as it was):
QString writeCatalogueArchive(const QString &snapshotPath, const QString &archivePath, const QString &password);
// The archive's entry streamed into `target` (at most `cap` inflated bytes) and proved
// there: empty when the file may replace the catalogue.
QString readAndProveCatalogue(const QString &archivePath, const QString &password, const QString &target, qint64 cap);

namespace catalogueBackupTesting {
// Replaces the import's entry cap; none puts the computed one back.
void setEntryCap(std::optional<qint64> bytes);
// Runs right before the swap's rename, on the event loop; a throw fails the import there.
void setBeforeSwap(std::function<void(const QString &catalogueFile)> hook);
// Runs right after the rename, before the new catalogue opens.
void setAfterSwap(std::function<void(const QString &catalogueFile)> hook);
} // namespace catalogueBackupTesting

} // namespace corvanta
