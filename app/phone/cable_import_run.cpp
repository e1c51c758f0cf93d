// The cable import, the first-run disk dialog and the cable-copy help.
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <iterator>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/typed_queries.h"
#include "core/folder_choice.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "phone/cable_import.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"
#include "platform/mount_bases.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"
#include "volumes/scan_triggers.h"

namespace corvanta {

namespace {

constexpr qint64 kErrorShownMs = 3'000;
constexpr qint64 kDiskNoticeMs = 4'000;
constexpr qint64 kResultShownMs = 8'000;
// A progress line after the first copy attempt of every ten, and after the last.
constexpr int kProgressEvery = 10;

const QString kStatusPrefix = QStringLiteral("\U0001F4E5 ");

// The same in every language, typos included.
const QString kUsbCopyBody = QStringLiteral(
    "Collega il telefono al PC con il cavo USB.\nSul telefono scegli \"Trasferimento file\" (MTP).\nNel Esplora "
    "file trasascina le cartelle DCIM/Camera e Movies nel volume di destinazione.\n\nPoi esegui \"Scansiona "
    "volumi\" per indicizzarle.");

// One run's counters and its open dialog; Cancel reaches them after the run's own frame
// may have moved on, so they live apart from it.
struct ImportRun {
    int copied = 0;
    int skipped = 0;
    int errors = 0;
    bool cancelled = false;
    std::shared_ptr<ImportProgressHandle> dialog;
};

struct ImportStep {
    ImportFileResult result;
    int leftoversRemoved = 0;
};

// A file whose fingerprint the catalogue holds on the volume, at a path that still holds
// those bytes (a row alone proves nothing: the file may have gone since).
QCoro::Task<bool> alreadyOnVolume(
    const CatalogueDatabase &database, qint64 volumeId, VolumeRootMap roots, QString path)
{
    QFuture<std::optional<QString>> hashing = QtConcurrent::run([path] { return importFingerprintOf(path); });
    const std::optional<QString> fingerprint = co_await std::move(hashing);
    if (!fingerprint)
        co_return false;
    CustomSelect select = customSelect(database,
        QStringLiteral("SELECT fc.path, v.scan_from, v.root_path FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                       "JOIN volumes v ON v.id = fc.volume_id WHERE mf.hash = ? AND fc.volume_id = ? "
                       "AND fc.status != 2 AND fc.path != ''"),
        {SqlVariable::withString(*fingerprint), SqlVariable::withInt(volumeId)});
    QCoro::Task<std::vector<ResultRow>> selecting = selectRows(std::move(select));
    const std::vector<ResultRow> rows = co_await std::move(selecting);
    QStringList places;
    for (const ResultRow &row : rows)
        places << absoluteCopyPath(readColumn<QString>(row, u"path"), readOptionalColumn<QString>(row, u"scan_from"),
            readOptionalColumn<QString>(row, u"root_path"), volumeId, roots);
    if (places.isEmpty())
        co_return false;
    const QString wanted = *fingerprint;
    QFuture<bool> checking = QtConcurrent::run([places, wanted] {
        return std::any_of(
            places.begin(), places.end(), [&wanted](const QString &place) { return holdsFingerprint(place, wanted); });
    });
    co_return co_await std::move(checking);
}

} // namespace

void PhonePart::setUsbImportStatusText(std::optional<QString> text)
{
    m_usbImportStatusClear.stop();
    applyChange(host, [this, &text] { m_usbImportStatusText = std::move(text); });
}

QCoro::Task<> PhonePart::importFromUsb(std::optional<QString> source)
{
    QPointer<QObject> alive(host.context());
    const AppLocalizations &t = currentTexts();
    QCoro::Task<> preparing = host.prepareForPhoneDialog();
    co_await std::move(preparing);
    if (!alive || !host.homeExists())
        co_return;
    const auto mapShownAgain = [this, &alive] {
        if (alive && host.homeExists())
            host.onDialogClosed();
    };

    if (!source) {
        std::optional<bool> goOn;
        if (const auto intro = cableImportScreens().intro) {
            QCoro::Task<std::optional<bool>> asking = intro(host.uiContext());
            goOn = co_await std::move(asking);
        }
        if (!alive)
            co_return;
        if (goOn != true) {
            mapShownAgain();
            co_return;
        }
        QCoro::Task<std::optional<QString>> choosing = chooseFolder();
        const std::optional<QString> chosen = co_await std::move(choosing);
        if (!alive)
            co_return;
        if (!chosen || chosen->isEmpty() || !host.homeExists()) {
            mapShownAgain();
            co_return;
        }
        source = *chosen;
    }

    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database) {
        mapShownAgain();
        co_return;
    }
    QCoro::Task<std::vector<Volume>> reading = selectFrom(*database, database->volumes()).selectAllRows();
    const std::vector<Volume> volumes = co_await std::move(reading);
    if (!alive)
        co_return;
    std::vector<Volume> candidates;
    std::copy_if(volumes.begin(), volumes.end(), std::back_inserter(candidates), isLibraryVolume);

    if (candidates.empty()) {
        if (host.homeExists()) {
            if (const auto noArchive = cableImportScreens().noArchive) {
                QCoro::Task<> telling = noArchive(host.uiContext());
                co_await std::move(telling);
                if (!alive)
                    co_return;
            }
        }
        mapShownAgain();
        co_return;
    }
    Volume target = candidates.front();
    if (candidates.size() > 1) {
        QList<ImportVolumeOption> options;
        for (const Volume &volume : candidates)
            options << ImportVolumeOption{volume.id, volume.label, volume.scanFrom.value_or(QString())};
        std::optional<qint64> chosen;
        if (const auto chooser = cableImportScreens().chooseVolume) {
            QCoro::Task<std::optional<qint64>> choosing = chooser(host.uiContext(), options);
            chosen = co_await std::move(choosing);
        }
        if (!alive)
            co_return;
        const auto picked = std::find_if(candidates.begin(), candidates.end(),
            [&chosen](const Volume &volume) { return chosen && volume.id == *chosen; });
        if (picked == candidates.end() || !host.homeExists()) {
            mapShownAgain();
            co_return;
        }
        target = *picked;
    }

    // A volume whose disk is away, or whose mount root now holds another disk, would
    // take the files somewhere the catalogue does not look.
    const std::optional<QString> destinationRoot = host.mountedPath(target.id, *target.scanFrom);
    bool diskThere = false;
    if (destinationRoot) {
        QCoro::Task<bool> checking = host.isVolumeDiskMounted(target);
        diskThere = co_await std::move(checking);
        if (!alive)
            co_return;
    }
    if (!diskThere) {
        host.showNotice(t.diskNotConnectedNamedText(target.label), kDiskNoticeMs);
        mapShownAgain();
        co_return;
    }
    const QString from = *source;
    const QString to = *destinationRoot;
    QFuture<bool> comparing = QtConcurrent::run([from, to] { return importSourceHoldsDestination(from, to); });
    const bool holdsDestination = co_await std::move(comparing);
    if (!alive)
        co_return;
    if (holdsDestination) {
        host.showNotice(t.errorWithDetailText(QStringLiteral("%1 \u2192 %2").arg(from, to)), kErrorShownMs);
        mapShownAgain();
        co_return;
    }

    auto run = std::make_shared<ImportRun>();
    // After a cancel the home line stays clear.
    const auto showProgress = [this, run, &alive](const QString &text) {
        if (run->cancelled)
            return;
        if (run->dialog)
            run->dialog->setText(text);
        if (alive)
            setUsbImportStatusText(kStatusPrefix + text);
    };
    if (const auto progress = cableImportScreens().progress) {
        QPointer<QObject> context(host.context());
        run->dialog = progress(host.uiContext(), t.collectingFilesText(), [this, run, context] {
            run->cancelled = true;
            if (context)
                setUsbImportStatusText(std::nullopt);
        });
    }

    QFuture<ImportListing> listing = QtConcurrent::run([from] { return listImportSource(from); });
    const ImportListing listed = co_await std::move(listing);
    if (!alive)
        co_return;
    if (listed.error) {
        showProgress(t.errorWithDetailText(*listed.error));
        co_await sleepFor(kErrorShownMs);
        if (!alive)
            co_return;
    } else if (!run->cancelled) {
        const int count = int(listed.files.size());
        showProgress(t.foundFilesCopyingText(count));
        QSet<QString> sweptFolders;
        int leftovers = 0;
        for (int j = 0; j < count && !run->cancelled && host.homeExists(); ++j) {
            const ImportSourceFile &file = listed.files[size_t(j)];
            const QString sub = usbImportFolderFor(importExtensionOf(file.name));
            if (sub.isEmpty()) {
                ++run->skipped;
                continue;
            }
            if (!file.validName) {
                // The scan would skip such a name, so a copy would never be catalogued.
                log(QStringLiteral("[Import] Nome non UTF-8 non copiato in ") + file.folder);
                ++run->errors;
            } else {
                // The same bytes catalogued on this volume and still there: not again.
                const QString path = file.path;
                QCoro::Task<bool> looking = alreadyOnVolume(*database, target.id, host.volumeRoots(), path);
                const bool present = co_await std::move(looking);
                if (!alive)
                    co_return;
                if (present) {
                    ++run->skipped;
                    continue;
                }
                const QString destination = usbImportDestination(to, importSubFolderUnder(to, sub), from, path);
                const QString folder = QFileInfo(destination).path();
                const bool sweep = !sweptFolders.contains(folder);
                sweptFolders.insert(folder);
                const qint64 cutoff = clock().epochMs() - kImportLeftoverAgeMs;
                const SafeWriteWriter writer = m_importWriter;
                QFuture<ImportStep> copying = QtConcurrent::run([path, destination, folder, sweep, cutoff, writer] {
                    ImportStep step;
                    if (sweep)
                        step.leftoversRemoved = removeImportLeftovers(folder, cutoff);
                    step.result = importOneFile(path, destination, writer);
                    return step;
                });
                const ImportStep step = co_await std::move(copying);
                if (!alive)
                    co_return;
                leftovers += step.leftoversRemoved;
                if (step.result.outcome == ImportFileOutcome::Skipped) {
                    ++run->skipped;
                    continue;
                }
                if (step.result.outcome == ImportFileOutcome::Stopped) {
                    showProgress(t.errorWithDetailText(step.result.error));
                    co_await sleepFor(kErrorShownMs);
                    if (!alive)
                        co_return;
                    break;
                }
                if (step.result.outcome == ImportFileOutcome::Copied) {
                    ++run->copied;
                } else {
                    log(QStringLiteral("[Import] Copia non riuscita: %1 \u2014 %2").arg(path, step.result.error));
                    ++run->errors;
                }
            }
            if (j % kProgressEvery == 0 || j == count - 1)
                showProgress(t.usbImportProgressText(j + 1, count, run->copied, run->skipped, run->errors));
        }
        if (leftovers > 0)
            log(QStringLiteral("[Import] Rimossi %1 file temporanei di importazioni interrotte").arg(leftovers));
    }

    if (host.homeExists()) {
        if (run->dialog && run->dialog->isOpen())
            run->dialog->close();
        host.onDialogClosed();
    }
    run->dialog.reset();
    if (run->cancelled) {
        setUsbImportStatusText(std::nullopt);
        co_return;
    }
    if (!host.homeExists())
        co_return;
    setUsbImportStatusText(t.usbImportCompletedScanningText(run->copied));

    // The import's own scan waits for a running one instead of running beside it.
    if (ScanHost *scans = host.importScanHost()) {
        QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*scans);
        ScanClaimWait slot = co_await std::move(claiming);
        if (!alive)
            co_return;
        if (slot) {
            try {
                QCoro::Task<> scanning = scans->runScan(target.id, to, ScanFlags{false, true, true});
                co_await std::move(scanning);
            } catch (...) {
                log(QStringLiteral("[Import] scan errore: ") + describeException(std::current_exception()));
            }
            if (!alive) {
                slot.claim->abandon();
                co_return;
            }
            slot.claim->release();
        }
    }
    QCoro::Task<> refreshing = host.refreshPins();
    co_await std::move(refreshing);
    if (!alive || !host.homeExists())
        co_return;
    const QString ending = run->errors >= 1 ? t.errorsSuffixText(run->errors) : QString();
    setUsbImportStatusText(t.usbImportOkText(run->copied, run->skipped, ending));
    m_usbImportStatusClear.startSingleShot(kResultShownMs, [this] {
        if (host.homeExists())
            setUsbImportStatusText(std::nullopt);
    });
}

QCoro::Task<> PhonePart::showWelcomeDialog()
{
    if (!host.homeExists() || welcomeDialogOpen())
        co_return;
    std::shared_ptr<WelcomeDialogHandle> dialog;
    if (const auto present = cableImportScreens().welcome) {
        QPointer<QObject> context(host.context());
        WelcomeDialogActions actions;
        actions.openFolder = [] { openVolumesInFinder(); };
        actions.ready = [this, context] {
            if (context)
                confirmDisksReady();
        };
        dialog = present(host.uiContext(), std::move(actions));
    }
    m_welcomeDialog = dialog;
    if (!dialog)
        host.completeFirstScanDone();
}

void PhonePart::confirmDisksReady()
{
    if (const std::shared_ptr<WelcomeDialogHandle> dialog = std::exchange(m_welcomeDialog, nullptr))
        dialog->close();
    host.completeFirstScanDone();
}

void PhonePart::openVolumesInFinder()
{
    QString folder = QDir::homePath();
    for (const QString &base : platform::mountBases()) {
        if (QFileInfo(base).isDir()) {
            folder = base;
            break;
        }
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

QCoro::Task<> PhonePart::showUsbCopyInstructions()
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<> preparing = host.prepareForPhoneDialog();
    co_await std::move(preparing);
    if (!alive)
        co_return;
    if (host.homeExists()) {
        if (const auto show = cableImportScreens().copyInstructions) {
            QCoro::Task<> showing = show(host.uiContext(), currentTexts().copyViaUsbCableText(), kUsbCopyBody);
            co_await std::move(showing);
            if (!alive)
                co_return;
        }
    }
    if (host.homeExists())
        host.onDialogClosed();
}

} // namespace corvanta
