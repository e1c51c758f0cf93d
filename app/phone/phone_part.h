#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "phone/api_router.h"
#include "phone/cable_import_screens.h"
#include "phone/log_throttle.h"
#include "phone/pairing_screens.h"
#include "phone/phone_listeners.h"
#include "phone/tls_identity.h"
#include "phone/transfer_socket.h"
#include "phone/trusted_devices.h"
#include "platform/clock.h"

namespace corvanta {

class InterfaceLister;
class PairingDialogHandle;
class PhoneFileReceipt;
class PhoneHost;
class SecretStore;
struct CatalogueRouteServices;
struct MediaRouteSeams;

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
    bool phoneSessionTimerActive() const { return phoneSessionTimer.isActive(); }

    // A phone request arrived at `nowMs` (monotonic); none: the phone went quiet.
    void notePhoneActivity(std::optional<qint64> nowMs);
    // A phone request arrives now.
    void markPhoneActivity();
    // The phone status line of the home screen (one redraw).
    void setPhoneStatusText(std::optional<QString> text);
    // Clears the status line after the delay, whatever it shows by then.
    void clearPhoneStatusTextAfter(qint64 ms);
    // Pairs a phone: a new token for the id (replacing its old one), saved; answers it.
    QString issueDeviceToken(const QString &deviceId, const QString &deviceName);

    // A phone is about to send `expected` files: the counters start again (one redraw)
    // and a redraw follows after 600 s. Only while the home screen exists.
    void startPhoneTransferTracking(qint64 expected);

    // A whole file's command reached its outcome, or a chunked file was accepted: one
    // more received; the session timer stops once the expected count is reached.
    void countPhoneFileOutcome();
    // Chunks of this fingerprint are (or are no longer) answered without being kept.
    void setChunkIdSkipped(const QString &id, bool skipped);

    // "<support folder>/transfers": spools of requests in progress and chunk folders.
    QString transfersFolder() const;

    // The transfer listener's requests; the file commands fill its slots.
    TransferSocket &transferSocket() { return m_transfer; }
    // Seams for tests: the network interfaces, the desktop's credential store (none:
    // the keys file), the writer of that file.
    void setInterfaceLister(std::shared_ptr<const InterfaceLister> lister);
    void setSecretStore(std::shared_ptr<SecretStore> store);
    void setKeyFileWriter(SafeWriteWriter writer);
    // Seams of the media routes (existence test, opened files, cache writes).
    void setMediaRouteSeams(const MediaRouteSeams &seams);

    // Where the listeners bind; set before startListeners (tests: port 0).
    void setListenOptions(PhoneListenOptions options) { m_listenOptions = std::move(options); }
    PhoneServer &server() { return *m_server; }
    // The route slots the phone API's routes fill.
    ApiRouter &router() { return m_router; }

    // Identity, paired phones, preferences, then the four listeners; a taken HTTPS or
    // loopback port throws ListenerBindError.
    virtual QCoro::Task<> startListeners();
    // Transfer leftovers older than two hours: spools and chunk folders in the support
    // folder, our hidden temporary files below the four destination folders.
    virtual QCoro::Task<> removeOrphanTransferFiles();
    // Pairing (pairing.cpp). A new code valid for 300 s, replacing a pending one with
    // its expiry and its count of wrong tries.
    QString generatePairingCode();
    // The notice before the first pairing, until the user accepts it once; false: the
    // pairing does not go on.
    QCoro::Task<bool> ensureOnboardingShown();
    // The tools menu's pairing: the notice, a code, the pairing dialog (not awaited) and
    // its 300-ms look for the flag the pairing route leaves.
    virtual QCoro::Task<> startPairing();
    // One tick: a pairing that completed closes the open pairing dialog.
    void pollPairingFlag();
    bool pairingPollActive() const { return m_pairingPoll.isActive(); }
    bool pairingDialogOpen() const;

    // The first-run disk dialog over the main window, not dismissible; only its ready
    // button (confirmDisksReady) completes firstScanDone. Where no dialog can be shown
    // nothing could ever confirm it, so firstScanDone completes at once.
    virtual QCoro::Task<> showWelcomeDialog();
    // Closes the first-run dialog when it is shown, then completes firstScanDone.
    void confirmDisksReady();
    bool welcomeDialogOpen() const { return m_welcomeDialog && m_welcomeDialog->isOpen(); }
    // The file manager at the first mount base that exists, else at the home folder.
    static void openVolumesInFinder();
    // The tools menu's cable-copy instructions.
    QCoro::Task<> showUsbCopyInstructions();

    // Cable import (cable_import_run.cpp). Copies the pictures, videos and documents
    // below `source` into a library volume, then scans it. Without `source` the
    // explanation and the folder chooser come first.
    virtual QCoro::Task<> importFromUsb(std::optional<QString> source = std::nullopt);
    // The import's line on the home screen (one redraw); a pending clearing is dropped.
    void setUsbImportStatusText(std::optional<QString> text);
    // Replaces the system's write in the import's copies (tests).
    void setImportWriter(SafeWriteWriter writer) { m_importWriter = std::move(writer); }
    // Per paired phone (device id), the computer's time (epoch ms) at which the pending
    // deletions last went into its merge reply; none when they never did.
    virtual QCoro::Task<QHash<QString, std::optional<qint64>>> pendingListSentAt();
    // A merge reply holding the pending deletions reached this phone whole; `sentAt`
    // is when the list was read. Stored, not awaited.
    void recordPendingListSent(const QString &device, qint64 sentAt);
    // After a merge reply: a redraw now and another once the phone has been quiet 15 s.
    void afterMergeRedraw();
    bool phoneRequestTimerActive() const { return phoneRequestTimer.isActive(); }

protected:
    PhoneHost &host;
    Timer phoneSessionTimer;
    Timer phoneRequestTimer;

private:
    QCoro::Task<ApiReply> pairingCodeRoute(ApiRequest request);
    QCoro::Task<bool> showOnboardingNotice(bool *keepMapHidden);
    void setPairingCode(std::optional<QString> code, std::optional<qint64> expiresAt);
    // Too many wrong codes: a fresh one in the open dialog, else none pending.
    void replaceGuessedPairingCode();
    PairingDialogContent pairingDialogContent(const QString &code) const;
    void pairingDialogClosed();

    std::optional<qint64> m_lastPhoneActivityAt;
    // Lines that hosts without credentials cause, rationed per address.
    LogThrottle m_strangerLog;
    std::optional<TlsIdentity> m_tlsIdentity;
    TlsContext m_tlsContext;
    TrustedDeviceStore m_trustedDevices;
    std::optional<QString> m_pairingCode;
    std::optional<qint64> m_pairingCodeExpiresAt;
    int m_wrongPairingCodes = 0;
    // Wrong codes by peer address since the user last opened the pairing.
    QHash<QString, int> m_wrongCodesByAddress;
    QString m_pairingAddress = QStringLiteral("127.0.0.1");
    Timer m_pairingPoll;
    std::shared_ptr<PairingDialogHandle> m_pairingDialog;
    bool m_pairingHidesMap = false;
    // Work that resumes after a wait, or a dialog closing later, checks the part lives.
    std::shared_ptr<PhonePart *> m_pairingSelf = std::make_shared<PhonePart *>(this);
    qint64 m_phoneReceivedCount = 0;
    qint64 m_phoneExpectedCount = 0;
    std::optional<QString> m_phoneStatusText;
    std::optional<QString> m_usbImportStatusText;
    Timer m_usbImportStatusClear;
    SafeWriteWriter m_importWriter;
    std::shared_ptr<WelcomeDialogHandle> m_welcomeDialog;
    QSet<QString> m_skippedChunkIds;

    PhoneListenOptions m_listenOptions = PhoneListenOptions::fromEnvironment();
    QString m_supportFolder;
    ApiRouter m_router;
    TransferSocket m_transfer;
    std::unique_ptr<PhoneFileReceipt> m_receipt;
    std::shared_ptr<CatalogueRouteServices> m_routeServices;
    std::shared_ptr<MediaRouteSeams> m_mediaSeams;
    std::vector<quint64> m_statusClears;
    std::unique_ptr<PhoneServer> m_server;
};

} // namespace corvanta
