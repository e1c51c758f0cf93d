#pragma once

#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "platform/clock.h"

namespace corvanta {

class PhoneHost;
class TrustedDeviceStore;

// A listener could not bind its port.
class ListenerBindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey privateKey;
    QString fingerprint;
};

// The home controller's phone-link state and the phone operations the shell calls
// (bodies filled in by the phone-link work). Others read the state; it changes only
// through the operations here, each with one notification.
class PhonePart {
    Q_DISABLE_COPY_MOVE(PhonePart)
public:
    explicit PhonePart(PhoneHost &host);
    virtual ~PhonePart();

    std::optional<qint64> lastPhoneActivityAt() const { return m_lastPhoneActivityAt; } // monotonic ms
    const std::optional<TlsIdentity> &tlsIdentity() const { return m_tlsIdentity; }
    const std::optional<QSslConfiguration> &tlsContext() const { return m_tlsContext; }
    const std::shared_ptr<TrustedDeviceStore> &trustedDevices() const { return m_trustedDevices; }
    const std::optional<QString> &pairingCode() const { return m_pairingCode; }
    std::optional<qint64> pairingCodeExpiresAt() const { return m_pairingCodeExpiresAt; } // monotonic ms
    qint64 phoneReceivedCount() const { return m_phoneReceivedCount; }
    qint64 phoneExpectedCount() const { return m_phoneExpectedCount; }
    const std::optional<QString> &phoneStatusText() const { return m_phoneStatusText; }
    const std::optional<QString> &usbImportStatusText() const { return m_usbImportStatusText; }
    const QSet<QString> &skippedChunkIds() const { return m_skippedChunkIds; }

    // A phone request arrived at `nowMs` (monotonic); none: the phone went quiet.
    void notePhoneActivity(std::optional<qint64> nowMs);

    // Starts the four listeners; a port that cannot be bound throws ListenerBindError.
    virtual QCoro::Task<> startListeners();
    virtual QCoro::Task<> removeOrphanTransferFiles();
    // The first-run welcome dialog; closing it completes firstScanDone.
    virtual QCoro::Task<> showWelcomeDialog();

protected:
    PhoneHost &host;
    Timer phoneSessionTimer;
    Timer phoneRequestTimer;

private:
    std::optional<qint64> m_lastPhoneActivityAt;
    std::optional<TlsIdentity> m_tlsIdentity;
    std::optional<QSslConfiguration> m_tlsContext;
    std::shared_ptr<TrustedDeviceStore> m_trustedDevices;
    std::optional<QString> m_pairingCode;
    std::optional<qint64> m_pairingCodeExpiresAt;
    qint64 m_phoneReceivedCount = 0;
    qint64 m_phoneExpectedCount = 0;
    std::optional<QString> m_phoneStatusText;
    std::optional<QString> m_usbImportStatusText;
    QSet<QString> m_skippedChunkIds;
};

} // namespace corvanta
