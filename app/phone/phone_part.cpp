/*
 * Connects the phone link's listeners to the routes and transfer commands that serve them, and
 * keeps the link's state for the screen. Construction only fills slots and handlers;
 * startListeners later loads the TLS identity and the paired phones, then opens the listeners.
 * HTTP requests go to the router and transfer connections to the transfer socket, and both are
 * given markPhoneActivity to report back. State shown on screen changes through applyChange, while
 * the two redraw timers only notify, after checking that the home screen still exists.
 */
#include "phone/phone_part.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "phone/catalogue_routes.h"
#include "phone/discovery.h"
#include "phone/file_receipt.h"
#include "phone/media_routes.h"
#include "phone/phone_destinations.h"
#include "phone/phone_host.h"
#include "phone/phone_merge.h"
#include "phone/request_gate.h"
#include "phone/transfer_cleanup.h"
#include "platform/network_interfaces.h"
#include "platform/secret_store.h"

namespace corvanta {

namespace {

// How long a phone transfer session is shown before the screen looks again.
constexpr qint64 kPhoneSessionMs = 600'000;
// A merge reply counts as phone activity on screen for this long.
constexpr qint64 kPhoneRequestRedrawMs = 15'000;

} // namespace

// The parameter hides the member of the same name, hence this->host inside a lambda that captures
// only this. The transfer socket keeps a pointer to m_strangerLog, which is declared before it and
// so outlives it. m_server is declared last and destroyed first, while the router and socket its
// handlers use still exist.
PhonePart::PhonePart(PhoneHost &host)
    : host(host)
    , m_router([this] { markPhoneActivity(); })
    , m_transfer(TransferContext{
          [this]() -> const TrustedDeviceStore & { return m_trustedDevices; },
          [this] { markPhoneActivity(); },
          [this] { return this->host.catalogueDatabase(); },
          [this] { return transfersFolder(); },
          &m_strangerLog,
      })
    , m_routeServices(std::make_shared<CatalogueRouteServices>())
    , m_mediaSeams(std::make_shared<MediaRouteSeams>())
    , m_server(std::make_unique<PhoneServer>(PhoneListenOptions()))
{
    // The routes receive the shared object itself, so the setters further down replace members
    // inside it and leave the pointer alone.
    m_routeServices->interfaces = std::make_shared<SystemInterfaceLister>();
    m_routeServices->secrets = std::make_shared<SystemSecretStore>();
    installCatalogueRoutes(m_router, host, *this, m_routeServices);
    m_receipt = std::make_unique<PhoneFileReceipt>(host, *this, [this] { return transfersFolder(); });
    m_receipt->install(m_transfer);
    installMediaRoutes(m_router, host, *this, m_mediaSeams);
    installMergeRoute(m_router, host, *this);
    m_router.setSlot(
        ApiRoute::PairingCode, [this](ApiRequest request) { return pairingCodeRoute(std::move(request)); });
    m_server->setStrangerLog(&m_strangerLog);
    m_server->discoveryHandler = [this](QUdpSocket &socket) { answerDiscoveryPing(socket, m_trustedDevices); };
    m_server->transferHandler
        = [this](PhoneConnection *connection) { m_transfer.handleTransferConnection(connection); };
    // The handlers read m_trustedDevices when a request arrives, so they can be set here although
    // the paired phones are loaded only in startListeners.
    m_server->httpHandlers.gate
        = [this](ApiRequest &request) { return requireTrustedDevice(request, m_trustedDevices); };
    m_server->httpHandlers.handle
        = [this](ApiRequest request) { return m_router.handleApiRequest(std::move(request)); };
}

PhonePart::~PhonePart()
{
    // A pairing dialog closing from here on finds the part gone.
    m_pairingSelf.reset();
    // Each scheduled clear captures this; one left pending would run on a destroyed part.
    for (const quint64 id : m_statusClears)
        clock().cancel(id);
}

void PhonePart::notePhoneActivity(std::optional<qint64> nowMs)
{
    applyChange(host, [this, nowMs] { m_lastPhoneActivityAt = nowMs; });
}

void PhonePart::markPhoneActivity()
{
    notePhoneActivity(clock().monotonicMs());
}

void PhonePart::setPhoneStatusText(std::optional<QString> text)
{
    // The text is captured by reference, so the change has to run before this call returns.
    applyChange(host, [this, &text] { m_phoneStatusText = std::move(text); });
}

void PhonePart::clearPhoneStatusTextAfter(qint64 ms)
{
    // The callback needs its own id to leave m_statusClears, but the id is known only once
    // schedule returns, so both share a box filled afterwards. Clears do not replace each other:
    // with a 5000 ms clear pending, a text set at 3000 ms disappears 2000 ms later.
    auto id = std::make_shared<quint64>(0);
    *id = clock().schedule(ms, false, [this, id] {
        std::erase(m_statusClears, *id);
        if (host.homeExists())
            setPhoneStatusText(std::nullopt);
    });
    m_statusClears.push_back(*id);
}

void PhonePart::setMediaRouteSeams(const MediaRouteSeams &seams)
{
    *m_mediaSeams = seams;
}

void PhonePart::startPhoneTransferTracking(qint64 expected)
{
    if (!host.homeExists())
        return;
    phoneSessionTimer.stop();
    // Both counters change in one step, so no redraw pairs the new total with the old count.
    applyChange(host, [this, expected] {
        m_phoneReceivedCount = 0;
        m_phoneExpectedCount = expected;
    });
    // The timeout only asks for a redraw; the counters keep their values.
    phoneSessionTimer.startSingleShot(kPhoneSessionMs, [this] {
        if (host.homeExists())
            host.notifyChanged();
    });
}

void PhonePart::countPhoneFileOutcome()
{
    // With 3 files expected, the third outcome stops the timer. Later outcomes still raise the
    // count, which may therefore exceed the expected number.
    applyChange(host, [this] {
        ++m_phoneReceivedCount;
        if (m_phoneReceivedCount >= m_phoneExpectedCount)
            phoneSessionTimer.stop();
    });
}

void PhonePart::setChunkIdSkipped(const QString &id, bool skipped)
{
    // Setting the state an id already has causes no notification.
    if (m_skippedChunkIds.contains(id) == skipped)
        return;
    applyChange(host, [this, &id, skipped] {
        if (skipped)
            m_skippedChunkIds.insert(id);
        else
            m_skippedChunkIds.remove(id);
    });
}

QString PhonePart::transfersFolder() const
{
    // Until startListeners has stored the support folder, the path comes from the synchronous
    // lookup.
    return (m_supportFolder.isEmpty() ? appSupportDirSync() : m_supportFolder) + QStringLiteral("/transfers");
}

void PhonePart::setInterfaceLister(std::shared_ptr<const InterfaceLister> lister)
{
    m_routeServices->interfaces = std::move(lister);
}

void PhonePart::setSecretStore(std::shared_ptr<SecretStore> store)
{
    m_routeServices->secrets = std::move(store);
}

void PhonePart::setKeyFileWriter(SafeWriteWriter writer)
{
    m_routeServices->keyFileWriter = std::move(writer);
}

QString PhonePart::issueDeviceToken(const QString &deviceId, const QString &deviceName)
{
    // The qualification is needed: the bare name would find this two-argument member and hide the
    // free function.
    return corvanta::issueDeviceToken(m_trustedDevices, deviceId, deviceName);
}

QCoro::Task<> PhonePart::startListeners()
{
    const QString dataDir = co_await appSupportDir();
    m_supportFolder = dataDir;
    host.setDataDir(dataDir);
    // The identity must be loaded before makeTlsContext dereferences it, and the paired phones
    // before the listeners open, or the first requests would meet an empty store.
    m_tlsIdentity = loadOrCreateTlsIdentity(dataDir);
    m_trustedDevices = loadTrustedDevices(dataDir);
    if (const std::optional<bool> skip = readSkipWhatsAppPreference(dataDir))
        host.setSkipWhatsApp(*skip);
    m_tlsContext = makeTlsContext(*m_tlsIdentity);
    log(QStringLiteral("TLS pronto, fingerprint=") + m_tlsIdentity->fingerprint);

    // The server was built with default options; the ones chosen through setListenOptions take
    // effect here, so a later call does not reach this start.
    m_server->setOptions(m_listenOptions);
    m_server->startDiscoveryListener();
    m_server->startTransferServer(m_tlsContext);
    m_server->startHttpListeners(m_tlsContext);
}

QCoro::Task<> PhonePart::removeOrphanTransferFiles()
{
    try {
        const QString transfers = transfersFolder();
        const PhoneMediaRoots roots = phoneMediaRoots();
        // Roots may name the same folder, which is then swept only once.
        QStringList folders;
        for (const QString &folder : {roots.pictures, roots.movies, roots.music, roots.documents}) {
            if (!folders.contains(folder))
                folders << folder;
        }
        const qint64 cutoff = clock().epochMs() - kOrphanTransferAgeMs;
        // The sweep runs on a pool thread with copies of its inputs, so it touches no member of
        // the part.
        QFuture<QStringList> sweeping = QtConcurrent::run(
            [transfers, folders, cutoff] { return removeOrphanTransferFilesIn(transfers, folders, cutoff); });
        const QStringList lines = co_await sweeping;
        for (const QString &line : lines)
            log(line);
    } catch (const std::exception &) {
        // A clean-up that cannot run leaves everything as it was; the next start tries again.
    }
}

QCoro::Task<QHash<QString, std::optional<qint64>>> PhonePart::pendingListSentAt()
{
    // The ids are copied first because the store may change while the loop below waits for the
    // database. Each phone also gets an empty entry up front, so without a database the answer
    // still lists them all.
    QHash<QString, std::optional<qint64>> out;
    QStringList devices;
    for (const TrustedDevice &device : m_trustedDevices.devices())
        devices << device.deviceId;
    for (const QString &device : devices)
        out.insert(device, std::nullopt);
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        co_return out;
    for (const QString &device : devices) {
        const std::optional<QString> stored = co_await settingsGet(*database, settingsKey::pendingListSentAt, device);
        out.insert(device, parseIntSetting(stored));
    }
    co_return out;
}

void PhonePart::recordPendingListSent(const QString &device, qint64 sentAt)
{
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        return;
    runDetached(settingsSet(*database, settingsKey::pendingListSentAt, QString::number(sentAt), device));
}

void PhonePart::afterMergeRedraw()
{
    if (!host.homeExists())
        return;
    // Restarting the timer moves the second redraw behind the latest reply: replies at 0 s and 10
    // s redraw at 0 s, 10 s and 25 s.
    phoneRequestTimer.stop();
    host.notifyChanged();
    phoneRequestTimer.startSingleShot(kPhoneRequestRedrawMs, [this] {
        if (host.homeExists())
            host.notifyChanged();
    });
}

} // namespace corvanta
