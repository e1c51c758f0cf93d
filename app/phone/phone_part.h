#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "phone/api_router.h"
#include "phone/phone_listeners.h"
#include "phone/tls_identity.h"
#include "phone/trusted_devices.h"
#include "platform/clock.h"

namespace corvanta {

class PhoneHost;

// The home controller's phone-link state and the phone operations the shell calls.
// Others read the state; it changes only through the operations here, each with one
// notification.
class PhonePart {
    Q_DISABLE_COPY_MOVE(PhonePart)
public:
    explicit PhonePart(PhoneHost &host);
    virtual ~PhonePart();

    std::optional<qint64> lastPhoneActivityAt() const { return m_lastPhoneActivityAt; } // monotonic ms
    const std::optional<TlsIdentity> &tlsIdentity() const { return m_tlsIdentity; }
    const TlsContext &tlsContext() const { return m_tlsContext; }
    const TrustedDeviceStore &trustedDevices() const { return m_trustedDevices; }
    const std::optional<QString> &pairingCode() const { return m_pairingCode; }
    std::optional<qint64> pairingCodeExpiresAt() const { return m_pairingCodeExpiresAt; } // monotonic ms
    qint64 phoneReceivedCount() const { return m_phoneReceivedCount; }
    qint64 phoneExpectedCount() const { return m_phoneExpectedCount; }
    const std::optional<QString> &phoneStatusText() const { return m_phoneStatusText; }
    const std::optional<QString> &usbImportStatusText() const { return m_usbImportStatusText; }
    const QSet<QString> &skippedChunkIds() const { return m_skippedChunkIds; }

    // A phone request arrived at `nowMs` (monotonic); none: the phone went quiet.
    void notePhoneActivity(std::optional<qint64> nowMs);
    // A phone request arrives now.
    void markPhoneActivity();
    // Pairs a phone: a new token for the id (replacing its old one), saved; answers it.
    QString issueDeviceToken(const QString &deviceId, const QString &deviceName);

    // Where the listeners bind; set before startListeners (tests: port 0).
    void setListenOptions(PhoneListenOptions options) { m_listenOptions = std::move(options); }
    PhoneServer &server() { return *m_server; }
    // The route slots the phone API's routes fill.
    ApiRouter &router() { return m_router; }

    // Identity, paired phones, preferences, then the four listeners; a taken HTTPS or
    // loopback port throws ListenerBindError.
    virtual QCoro::Task<> startListeners();
    virtual QCoro::Task<> removeOrphanTransferFiles();
    // The first-run welcome dialog; closing it completes firstScanDone.
    virtual QCoro::Task<> showWelcomeDialog();
    // Per paired phone (device id), the computer's time (epoch ms) at which the pending
    // deletions last went into its merge reply; none when they never did.
    virtual QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt()
    {
        co_return QHash<QString, std::optional<qint64>>();
    }

protected:
    PhoneHost &host;
    Timer phoneSessionTimer;
    Timer phoneRequestTimer;

private:
    std::optional<qint64> m_lastPhoneActivityAt;
    std::optional<TlsIdentity> m_tlsIdentity;
    TlsContext m_tlsContext;
    TrustedDeviceStore m_trustedDevices;
    std::optional<QString> m_pairingCode;
    std::optional<qint64> m_pairingCodeExpiresAt;
    qint64 m_phoneReceivedCount = 0;
    qint64 m_phoneExpectedCount = 0;
    std::optional<QString> m_phoneStatusText;
    std::optional<QString> m_usbImportStatusText;
    QSet<QString> m_skippedChunkIds;

    PhoneListenOptions m_listenOptions = PhoneListenOptions::fromEnvironment();
    ApiRouter m_router;
    std::unique_ptr<PhoneServer> m_server;
};

} // namespace corvanta
