#pragma once

#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "phone/api_router.h"
#include "phone/phone_host.h"
#include "phone/phone_listeners.h"
#include "phone/tls_identity.h"
#include "phone/trusted_devices.h"
#include "platform/clock.h"

namespace corvanta {

class HomeController;

// The home controller's phone-link state and the phone operations the shell calls.
class PhonePart {
    Q_DISABLE_COPY_MOVE(PhonePart)
public:
    explicit PhonePart(HomeController &home);
    explicit PhonePart(std::unique_ptr<PhoneHost> host);
    virtual ~PhonePart();

    std::optional<qint64> lastPhoneActivityAt; // monotonic ms
    std::optional<QString> pairingCode;
    std::optional<qint64> pairingCodeExpiresAt; // monotonic ms
    qint64 phoneReceivedCount = 0;
    qint64 phoneExpectedCount = 0;
    Timer phoneSessionTimer;
    Timer phoneRequestTimer;
    std::optional<QString> phoneStatusText;
    std::optional<QString> usbImportStatusText;
    QSet<QString> skippedChunkIds;

    const std::optional<TlsIdentity> &tlsIdentity() const { return m_tlsIdentity; }
    const TlsContext &tlsContext() const { return m_tlsContext; }
    const TrustedDeviceStore &trustedDevices() const { return m_trustedDevices; }
    TrustedDeviceStore &trustedDevicesForPairing() { return m_trustedDevices; }

    // Where the listeners bind; set before startListeners (tests: port 0).
    void setListenOptions(PhoneListenOptions options) { m_listenOptions = std::move(options); }
    PhoneServer &server() { return *m_server; }
    ApiRouter &router() { return m_router; }

    void markPhoneActivity();

    // Identity, paired phones, preferences, then the four listeners; a taken HTTPS
    // or loopback port throws ListenerBindError.
    virtual QCoro::Task<> startListeners();
    virtual QCoro::Task<> removeOrphanTransferFiles();
    // The first-run welcome dialog; closing it completes firstScanDone.
    virtual QCoro::Task<> showWelcomeDialog();

private:
    std::unique_ptr<PhoneHost> m_host;
    PhoneListenOptions m_listenOptions = PhoneListenOptions::fromEnvironment();
    std::optional<TlsIdentity> m_tlsIdentity;
    TlsContext m_tlsContext;
    TrustedDeviceStore m_trustedDevices;
    ApiRouter m_router;
    std::unique_ptr<PhoneServer> m_server;
};

} // namespace corvanta
