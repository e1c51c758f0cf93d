#include "phone/phone_part.h"

#include "core/log_service.h"
#include "phone/catalogue_routes.h"
#include "phone/phone_host.h"
#include "phone/request_gate.h"
#include "platform/network_interfaces.h"
#include "platform/secret_store.h"

namespace corvanta {

namespace {

// How long a phone transfer session is shown before the screen looks again.
constexpr qint64 kPhoneSessionMs = 600'000;

} // namespace

PhonePart::PhonePart(PhoneHost &host)
    : host(host)
    , m_router([this] { markPhoneActivity(); })
    , m_transfer(TransferContext{
          [this]() -> const TrustedDeviceStore & { return m_trustedDevices; },
          [this] { markPhoneActivity(); },
          [this] { return this->host.catalogueDatabase(); },
          [this] {
              return (m_supportFolder.isEmpty() ? appSupportDirSync() : m_supportFolder) + QStringLiteral("/transfers");
          },
      })
    , m_routeServices(std::make_shared<CatalogueRouteServices>())
    , m_server(std::make_unique<PhoneServer>(PhoneListenOptions()))
{
    m_routeServices->interfaces = std::make_shared<SystemInterfaceLister>();
    m_routeServices->secrets = std::make_shared<SystemSecretStore>();
    installCatalogueRoutes(m_router, host, *this, m_routeServices);
    m_server->transferHandler = [this](PhoneConnection *connection) { m_transfer.handleTransferConnection(connection); };
    m_server->httpHandlers.gate = [this](ApiRequest &request) { return requireTrustedDevice(request, m_trustedDevices); };
    m_server->httpHandlers.handle = [this](ApiRequest request) { return m_router.handleApiRequest(std::move(request)); };
}

PhonePart::~PhonePart() = default;

void PhonePart::notePhoneActivity(std::optional<qint64> nowMs)
{
    applyChange(host, [this, nowMs] { m_lastPhoneActivityAt = nowMs; });
}

void PhonePart::markPhoneActivity()
{
    notePhoneActivity(clock().monotonicMs());
}

void PhonePart::startPhoneTransferTracking(qint64 expected)
{
    if (!host.homeExists())
        return;
    phoneSessionTimer.stop();
    applyChange(host, [this, expected] {
        m_phoneReceivedCount = 0;
        m_phoneExpectedCount = expected;
    });
    phoneSessionTimer.startSingleShot(kPhoneSessionMs, [this] {
        if (host.homeExists())
            host.notifyChanged();
    });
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
    return corvanta::issueDeviceToken(m_trustedDevices, deviceId, deviceName);
}

QCoro::Task<> PhonePart::startListeners()
{
    const QString dataDir = co_await appSupportDir();
    m_supportFolder = dataDir;
    host.setDataDir(dataDir);
    m_tlsIdentity = loadOrCreateTlsIdentity(dataDir);
    m_trustedDevices = loadTrustedDevices(dataDir);
    if (const std::optional<bool> skip = readSkipWhatsAppPreference(dataDir))
        host.setSkipWhatsApp(*skip);
    m_tlsContext = makeTlsContext(*m_tlsIdentity);
    log(QStringLiteral("TLS pronto, fingerprint=") + m_tlsIdentity->fingerprint);

    m_server->setOptions(m_listenOptions);
    m_server->startDiscoveryListener();
    m_server->startTransferServer(m_tlsContext);
    m_server->startHttpListeners(m_tlsContext);
}

QCoro::Task<> PhonePart::removeOrphanTransferFiles()
{
    co_return;
}

QCoro::Task<> PhonePart::showWelcomeDialog()
{
    // Until the dialog exists the start-up scan completes firstScanDone at its end.
    co_return;
}

} // namespace corvanta
