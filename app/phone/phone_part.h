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

class HomeController;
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

// The home controller's phone-link state and the phone operations the shell
// calls (bodies filled in by the phone-link work).
class PhonePart {
    Q_DISABLE_COPY_MOVE(PhonePart)
public:
    explicit PhonePart(HomeController &home);
    virtual ~PhonePart();

    std::optional<qint64> lastPhoneActivityAt; // monotonic ms
    std::optional<TlsIdentity> tlsIdentity;
    std::optional<QSslConfiguration> tlsContext;
    std::shared_ptr<TrustedDeviceStore> trustedDevices;
    std::optional<QString> pairingCode;
    std::optional<qint64> pairingCodeExpiresAt; // monotonic ms
    qint64 phoneReceivedCount = 0;
    qint64 phoneExpectedCount = 0;
    Timer phoneSessionTimer;
    Timer phoneRequestTimer;
    std::optional<QString> phoneStatusText;
    std::optional<QString> usbImportStatusText;
    QSet<QString> skippedChunkIds;

    // Starts the four listeners; a port that cannot be bound throws ListenerBindError.
    virtual QCoro::Task<> startListeners();
    virtual QCoro::Task<> removeOrphanTransferFiles();
    // The first-run welcome dialog; closing it completes firstScanDone.
    virtual QCoro::Task<> showWelcomeDialog();

protected:
    HomeController &home;
};

} // namespace corvanta
