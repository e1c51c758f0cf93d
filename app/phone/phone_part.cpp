#include "phone/phone_part.h"

#include "core/log_service.h"
#include "phone/phone_host.h"
#include "phone/request_gate.h"

namespace corvanta {

PhonePart::PhonePart(PhoneHost &host)
    : host(host)
    , m_router([this] { markPhoneActivity(); })
    , m_server(std::make_unique<PhoneServer>(PhoneListenOptions()))
{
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

QString PhonePart::issueDeviceToken(const QString &deviceId, const QString &deviceName)
{
    return corvanta::issueDeviceToken(m_trustedDevices, deviceId, deviceName);
}

QCoro::Task<> PhonePart::startListeners()
{
    const QString dataDir = co_await appSupportDir();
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
    // Until the dialog exists the welcome counts as closed at once.
    host.completeFirstScanDone();
    co_return;
}

} // namespace corvanta
