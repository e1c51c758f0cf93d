// The mirror folders dialog's operations.
#include "dialogs/mirror_folders.h"

#include <QRegularExpression>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "catalogue/sql_value.h"
#include "core/folder_choice.h"
#include "core/path_service.h"
#include "dialogs/dialogs_host.h"
#include "dialogs/dialogs_part.h"
#include "safety/safety_part.h"
#include "texts/app_localizations.h"

namespace corvanta {

QString defaultMirrorDestination(const QString &folder)
{
    // Empty parts are skipped, so a trailing separator does no harm: "/home/u/Foto/" gives "Foto".
    // The path "/" has no segment left and comes back unchanged.
    const QStringList segments = folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    return segments.isEmpty() ? folder : segments.last();
}

std::optional<QString> mirrorDestinationUnder(const QString &backupRoot, const QString &chosen)
{
    // Mount folders on this system tell letter case apart: "/media/u/backup" is another
    // disk than "/media/u/Backup", so the prefix is compared exactly.
    if (!chosen.startsWith(backupRoot, Qt::CaseSensitive))
        return std::nullopt;
    // The root ends in "/", so the rest starts without a separator: "/media/u/backup/" and
    // "/media/u/backup/Foto" give "Foto". The same slash keeps a sibling such as
    // "/media/u/backup2" from passing the prefix test. Choosing the root itself leaves "".
    return chosen.mid(backupRoot.size());
}

QCoro::Task<> DialogsPart::showMirrorFoldersDialog()
{
    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    // The handle stays in the coroutine's frame to the end, so it is held while the dialog is open
    // and through onDialogClosed.
    const std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    // The home may have gone during the wait, and mirrorFolders is empty until a screen has
    // registered itself.
    if (!host.homeExists() || !dialogsScreens().mirrorFolders)
        co_return;
    QCoro::Task<> showing = dialogsScreens().mirrorFolders(host.uiContext(), *this);
    co_await std::move(showing);
    host.onDialogClosed();
}

QCoro::Task<> DialogsPart::addMirrorFolder(std::function<void()> changed)
{
    QCoro::Task<std::optional<QString>> choosing = chooseFolder();
    const std::optional<QString> folder = co_await std::move(choosing);
    // The home is checked again after the chooser and before the safety part is fetched, because
    // the wait can last as long as the user likes.
    if (!folder || !host.homeExists())
        co_return;
    SafetyPart &safety = host.safetyPart();
    if (safety.mirrorFolders().contains(*folder))
        co_return;
    // The new folder goes to the end, so the positions of the others stay the same. The list is
    // set and the caller redrawn before the save is awaited, so the dialog does not wait for the
    // write.
    safety.setMirrorFolders(safety.mirrorFolders() + QStringList{*folder});
    if (changed)
        changed();
    QCoro::Task<> saving = safety.saveMirrorFolders();
    co_await std::move(saving);
}

QCoro::Task<> DialogsPart::removeMirrorFolder(int index, std::function<void()> changed)
{
    SafetyPart &safety = host.safetyPart();
    QStringList folders = safety.mirrorFolders();
    // The index comes from a row drawn earlier, so one that no longer fits the list is ignored.
    if (index < 0 || index >= folders.size())
        co_return;
    // The path taken out is also the key in the raw set and the overrides. Clearing both means
    // that the same folder, added again later, starts unticked and with its default destination.
    const QString folder = folders.takeAt(index);
    QSet<QString> raw = safety.mirrorRawFolders();
    raw.remove(folder);
    QHash<QString, QString> overrides = safety.mirrorDestOverrides();
    overrides.remove(folder);
    // All three collections are set before changed runs, so the redraw does not meet a removed
    // folder with leftover settings. The saves follow one after another.
    safety.setMirrorFolders(folders);
    safety.setMirrorRawFolders(raw);
    safety.setMirrorDestOverrides(overrides);
    if (changed)
        changed();
    QCoro::Task<> savingFolders = safety.saveMirrorFolders();
    co_await std::move(savingFolders);
    QCoro::Task<> savingRaw = safety.saveMirrorRawFolders();
    co_await std::move(savingRaw);
    QCoro::Task<> savingOverrides = safety.saveMirrorDestOverrides();
    co_await std::move(savingOverrides);
}

QCoro::Task<> DialogsPart::setMirrorRawFolder(QString folder, bool ticked, std::function<void()> changed)
{
    SafetyPart &safety = host.safetyPart();
    QSet<QString> raw = safety.mirrorRawFolders();
    if (ticked)
        raw.insert(folder);
    else
        raw.remove(folder);
    safety.setMirrorRawFolders(raw);
    if (changed)
        changed();
    QCoro::Task<> saving = safety.saveMirrorRawFolders();
    co_await std::move(saving);
}

QCoro::Task<> DialogsPart::setMirrorMinIntervalDays(int days, std::function<void()> changed)
{
    // The part's change redraws the home screen.
    host.safetyPart().setMirrorMinIntervalDays(days);
    if (changed)
        changed();
    // Without a catalogue the write is skipped, though the part already has the new value. The
    // shared pointer keeps the database alive until the write is done.
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    QCoro::Task<> writing
        = settingsSet(*db, settingsKey::mirrorMinIntervalDays, QString::number(days), settingsKey::localDevice);
    co_await std::move(writing);
}

// Gives none when there is no catalogue, no backup volume that is not ignored, or when the volume
// found is not mounted.
QCoro::Task<std::optional<QString>> DialogsPart::mirrorBackupRoot()
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return std::nullopt;
    QCoro::Task<std::optional<ResultRow>> query = selectFirstOrNull(
        customSelect(*db, QStringLiteral("SELECT id FROM volumes WHERE is_backup = 1 AND ignored = 0 LIMIT 1")));
    const std::optional<ResultRow> row = co_await std::move(query);
    if (!row)
        co_return std::nullopt;
    const qint64 id = readColumn<qint64>(*row, u"id");
    // The map is kept in a local because the iterator below points into it.
    const VolumeRootMap roots = host.volumeRoots();
    const auto mounted = roots.constFind(id);
    if (mounted == roots.constEnd())
        co_return std::nullopt;
    // The mount folder of the disk, "" on the system disk, which becomes "/".
    co_return withTrailingSlash(volumeRootOf(mounted.value()));
}

// The folder and the callback are taken by value: the row that started this may be rebuilt during
// the waits, while the coroutine still needs both.
QCoro::Task<> DialogsPart::chooseMirrorDestination(QString folder, std::function<void()> changed)
{
    QCoro::Task<std::optional<QString>> finding = mirrorBackupRoot();
    const std::optional<QString> root = co_await std::move(finding);
    if (!host.homeExists())
        co_return;
    const AppLocalizations &t = AppLocalizations::of(host.uiContext());
    if (!root) {
        host.showNotice(t.connectBackupDiskToChooseDestinationText(), 4000);
        co_return;
    }
    QCoro::Task<std::optional<QString>> choosing = chooseFolder(*root);
    const std::optional<QString> chosen = co_await std::move(choosing);
    if (!chosen || !host.homeExists())
        co_return;
    const std::optional<QString> destination = mirrorDestinationUnder(*root, *chosen);
    if (!destination) {
        host.showNotice(AppLocalizations::of(host.uiContext()).destinationMustBeOnBackupDiskText(), 4000);
        co_return;
    }
    SafetyPart &safety = host.safetyPart();
    QHash<QString, QString> overrides = safety.mirrorDestOverrides();
    // An empty rest means that the root itself was chosen. It is stored as no override, so the
    // folder goes back to defaultMirrorDestination.
    if (destination->isEmpty())
        overrides.remove(folder);
    else
        overrides.insert(folder, *destination);
    safety.setMirrorDestOverrides(overrides);
    if (changed)
        changed();
    QCoro::Task<> saving = safety.saveMirrorDestOverrides();
    co_await std::move(saving);
}

} // namespace corvanta
