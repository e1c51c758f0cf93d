#include "phone/phone_part.h"

#include "phone/request_gate.h"
#include "shell/home_controller.h"
#include "shell/log_service.h"

namespace corvanta {

namespace {

class HomePhoneHost final : public PhoneHost {
public:
    explicit HomePhoneHost(HomeController &home)
        : m_home(home)
    {
    }
    void setDataDir(const QString &path) override { m_home.dataDir = path; }
    void setSkipWhatsApp(bool skip) override { m_home.volumes().skipWhatsApp = skip; }
    void completeFirstScanDone() override { m_home.completeFirstScanDone(); }
    void phoneStateChanged() override
    {
        m_home.redraw([] {});
    }

private:
    HomeController &m_home;
};

} // namespace

PhonePart::PhonePart(HomeController &home)
    : PhonePart(std::make_unique<HomePhoneHost>(home))
{
}

PhonePart::PhonePart(std::unique_ptr<PhoneHost> host)
    : m_host(std::move(host))
    , m_router([this] { markPhoneActivity(); })
    , m_server(std::make_unique<PhoneServer>(PhoneListenOptions()))
{
    m_server->httpHandlers.gate = [this](ApiRequest &request) { return requireTrustedDevice(request, m_trustedDevices); };
    m_server->httpHandlers.handle = [this](ApiRequest request) { return m_router.handleApiRequest(std::move(request)); };
}

PhonePart::~PhonePart() = default;

void PhonePart::markPhoneActivity()
{
    lastPhoneActivityAt = clock().monotonicMs();
    m_host->phoneStateChanged();
}

QCoro::Task<> PhonePart::startListeners()
{
    const QString dataDir = co_await appSupportDir();
    m_host->setDataDir(dataDir);
    m_tlsIdentity = loadOrCreateTlsIdentity(dataDir);
    m_trustedDevices = loadTrustedDevices(dataDir);
    if (const std::optional<bool> skip = readSkipWhatsAppPreference(dataDir))
        m_host->setSkipWhatsApp(*skip);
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
    m_host->completeFirstScanDone();
    co_return;
}

} // namespace corvanta
