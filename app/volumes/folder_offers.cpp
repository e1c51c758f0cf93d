// The start-up folder offers and the queue of drive offers.
#include <QPointer>
#include <QPromise>
#include <QSet>

#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "volumes/disk_info.h"
#include "volumes/folder_cover.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volume_dialogs.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

QCoro::Task<> waitFor(QFuture<void> future)
{
    if (!future.isFinished())
        co_await future;
}

// Every volume's scan folder, ignored volumes included.
QCoro::Task<QSet<QString>> knownFolders(const CatalogueDatabase &database)
{
    const std::vector<Volume> volumes = co_await selectFrom(database, database.volumes()).selectAllRows();
    QSet<QString> known;
    for (const Volume &volume : volumes) {
        if (volume.scanFrom)
            known.insert(*volume.scanFrom);
    }
    co_return known;
}

bool isKnown(const QSet<QString> &known, const QString &folder)
{
    return known.contains(folder) || known.contains(stripVolumeRoot(folder));
}

// Inside a mounted volume's folder on the same disk: that volume lists its files already.
QCoro::Task<bool> isCovered(const CatalogueDatabase &database, VolumeRootMap roots, QString folder)
{
    const std::vector<Volume> volumes = co_await selectFrom(database, database.volumes()).selectAllRows();
    co_return volumeCoveringFolder(volumes, roots, folder).has_value();
}

// Steps 1 and 2 of every offer: after the first scan, once per installation; the flag
// is written before anything is looked for. False when the offer was made before.
QCoro::Task<bool> firstTimeOffer(VolumesHost &host, QString key)
{
    // The host goes with the parts: after each wait it is touched only while they live.
    QPointer<QObject> alive(host.context());
    QCoro::Task<> waiting = waitFor(host.firstScanDone());
    co_await std::move(waiting);
    if (!alive)
        co_return false;
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return false;
    const SettingsStore settings(*database);
    const std::optional<bool> offered = co_await settings.getLocalFlag(*database, key);
    if (offered.value_or(false))
        co_return false;
    co_await settings.setLocalBoolSetting(*database, key, true);
    co_return true;
}

QCoro::Task<> runQueuedOffer(QFuture<void> previous, QFuture<void> firstScan, std::function<QCoro::Task<>()> action,
    std::shared_ptr<QPromise<void>> chain, std::shared_ptr<QPromise<void>> answer)
{
    QCoro::Task<> afterPrevious = waitFor(previous);
    co_await std::move(afterPrevious);
    QCoro::Task<> afterFirstScan = waitFor(firstScan);
    co_await std::move(afterFirstScan);
    try {
        QCoro::Task<> offer = action();
        co_await std::move(offer);
    } catch (...) {
        answer->setException(std::current_exception());
        log(QStringLiteral("[Volume] Offerta disco non riuscita: ") + describeException(std::current_exception()));
    }
    // The chain goes on whatever this offer did.
    chain->finish();
    answer->finish();
}

} // namespace

QFuture<void> VolumesPart::enqueueDriveOffer(std::function<QCoro::Task<>()> action)
{
    auto chain = std::make_shared<QPromise<void>>();
    auto answer = std::make_shared<QPromise<void>>();
    chain->start();
    answer->start();
    const QFuture<void> previous = m_offerChain;
    applyChange(host, [this, &chain] { m_offerChain = chain->future(); });
    runDetached(runQueuedOffer(previous, host.firstScanDone(), std::move(action), chain, answer));
    return answer->future();
}

QCoro::Task<> VolumesPart::offerCloudFolders()
{
    QPointer<QObject> alive(host.context());
    QCoro::Task<bool> first = firstTimeOffer(host, settingsKey::cloudFoldersOffered);
    const bool offer = co_await std::move(first);
    if (!alive || !offer)
        co_return;
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return;
    const QSet<QString> known = co_await knownFolders(*database);
    CloudFolderMap candidates;
    for (const auto &[provider, folder] : detectCloudFolders()) {
        if (isKnown(known, folder))
            continue;
        QCoro::Task<bool> covering = isCovered(*database, m_volumeRoots, folder);
        const bool covered = co_await std::move(covering);
        if (!covered)
            candidates.emplace_back(provider, folder);
    }
    if (candidates.empty() || !alive || !host.homeExists())
        co_return;

    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    QStringList lines;
    for (const auto &candidate : candidates)
        lines << QStringLiteral("• ") + candidate.first;
    VolumeDialog question{VolumeDialog::Kind::CloudFolders, {}, {}, lines.join(QLatin1Char('\n'))};
    QCoro::Task<std::optional<QString>> asking = presentVolumeDialog(host.uiContext(), std::move(question));
    const std::optional<QString> yes = co_await std::move(asking);
    mapHidden.reset();
    if (!alive || !yes || !host.homeExists())
        co_return;

    // An accepted offer scans holding the slot, after whatever scan runs now.
    QCoro::Task<ScanClaimWait> claiming = ScanRunClaim::claimWhenFree(*m_scanHost);
    ScanClaimWait slot = co_await std::move(claiming);
    if (!alive || !slot)
        co_return;
    // The disk offer may have registered one of them while this dialog was open (read
    // before this offer wrote its flag): registered twice, each file would count twice.
    const QSet<QString> knownNow = co_await knownFolders(*database);
    std::vector<std::pair<qint64, QString>> registered;
    for (const auto &[provider, folder] : candidates) {
        if (isKnown(knownNow, folder) || !alive || !host.homeExists())
            continue;
        QCoro::Task<bool> covering = isCovered(*database, m_volumeRoots, folder);
        const bool covered = co_await std::move(covering);
        if (covered || !alive)
            continue;
        VolumeRegistration registration;
        registration.label = provider;
        registration.rootPath = QStringLiteral("/");
        registration.scanFolder = folder;
        QCoro::Task<qint64> registering = registerVolume(std::move(registration));
        const qint64 id = co_await std::move(registering);
        registered.emplace_back(id, folder);
    }
    if (registered.empty() || !alive || !host.homeExists())
        co_return;
    for (const auto &[id, folder] : registered) {
        if (!alive || m_progress.scanCancelRequested())
            break;
        QCoro::Task<> scanning = scanVolume(id, folder, ScanFlags{false, true, true});
        co_await std::move(scanning);
    }
    if (!alive)
        co_return;
    slot.claim->release();
    if (host.homeExists())
        co_await host.refreshPins();
}

QCoro::Task<> VolumesPart::offerDivergedFolders()
{
    // No folder link can diverge here: the offer only records that it was made.
    QCoro::Task<bool> first = firstTimeOffer(host, settingsKey::divergedFoldersOffered);
    co_await std::move(first);
}

QCoro::Task<> VolumesPart::offerMediaFoldersScan()
{
    // Its volumes would be "/" + name, a form every scan refuses, so after recording
    // its flag the offer ends without counting or asking.
    QCoro::Task<bool> first = firstTimeOffer(host, settingsKey::mediaFoldersScanOffered);
    co_await std::move(first);
}

} // namespace corvanta
