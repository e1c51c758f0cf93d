// The pairing half of the phone part: the code, the /pairing_code route, the notice
// before the first pairing and the pairing dialog with its flag poll.
#include <QDir>
#include <QFile>

#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "phone/catalogue_routes.h"
#include "phone/log_throttle.h"
#include "phone/pairing_code.h"
#include "phone/pairing_flag.h"
#include "phone/pairing_screens.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"

namespace corvanta {

namespace {

constexpr qint64 kPairingPollMs = 300;
const QString kDefaultDeviceName = QStringLiteral("dispositivo");
constexpr const char *kOnboardingFlagFileName = "onboarding_shown.flag";

using Json = nlohmann::ordered_json;

Json pairingError(const char *text)
{
    return Json{{"status", "error"}, {"error", text}};
}

// The two 400s go out as plain text, as the phone app expects them.
ApiReply plainBadRequest(const char *text)
{
    ApiReply reply = badRequestReply(QByteArray::fromStdString(pairingError(text).dump()));
    reply.contentType = "text/plain";
    return reply;
}

// Shows the map again (onDialogClosed) however the step ends, unless released first;
// never once the part is gone.
class MapShownAgain final {
    Q_DISABLE_COPY_MOVE(MapShownAgain)
public:
    MapShownAgain(PhoneHost &host, std::weak_ptr<PhonePart *> alive)
        : m_host(host)
        , m_alive(std::move(alive))
    { }
    ~MapShownAgain()
    {
        if (!m_released && !m_alive.expired() && m_host.homeExists())
            m_host.onDialogClosed();
    }
    void release() { m_released = true; }

private:
    PhoneHost &m_host;
    std::weak_ptr<PhonePart *> m_alive;
    bool m_released = false;
};

} // namespace

QString PhonePart::generatePairingCode()
{
    const QString code = drawPairingCode();
    setPairingCode(code, clock().monotonicMs() + kPairingCodeLifetimeMs);
    m_wrongCodesByAddress.clear();
    log(QStringLiteral("CORVANTA: nuovo codice di accoppiamento generato"));
    return code;
}

void PhonePart::replaceGuessedPairingCode()
{
    if (!pairingDialogOpen()) {
        setPairingCode(std::nullopt, std::nullopt);
        log(QStringLiteral("CORVANTA: troppi codici errati, accoppiamento annullato"));
        return;
    }
    // The addresses that guessed stay shut out; the user scans the fresh code.
    const QString code = drawPairingCode();
    setPairingCode(code, clock().monotonicMs() + kPairingCodeLifetimeMs);
    log(QStringLiteral("CORVANTA: troppi codici errati, nuovo codice di accoppiamento generato"));
    if (const std::shared_ptr<PairingDialogHandle> dialog = m_pairingDialog)
        dialog->replaceContent(pairingDialogContent(code));
}

PairingDialogContent PhonePart::pairingDialogContent(const QString &code) const
{
    const quint16 port = m_server->httpsPort() ? m_server->httpsPort() : kDefaultPairingPort;
    const QString fingerprint = m_tlsIdentity ? m_tlsIdentity->fingerprint : QString();
    return PairingDialogContent{pairingQrContent(m_pairingAddress, port, code, fingerprint), code};
}

void PhonePart::setPairingCode(std::optional<QString> code, std::optional<qint64> expiresAt)
{
    applyChange(host, [&] {
        m_pairingCode = std::move(code);
        m_pairingCodeExpiresAt = expiresAt;
        m_wrongPairingCodes = 0;
    });
}

QCoro::Task<ApiReply> PhonePart::pairingCodeRoute(ApiRequest request)
{
    const std::optional<QString> code = request.queryValue(QStringLiteral("code"));
    const QString deviceId = request.queryValue(QStringLiteral("device_id")).value_or(QString());
    const QString name = request.queryValue(QStringLiteral("device_name")).value_or(kDefaultDeviceName);
    if (!code || code->isEmpty())
        co_return plainBadRequest("codice mancante");
    // Without limits a stranger on the network could try all 900,000 codes within the
    // five minutes, or withdraw every code the user is shown.
    const QString address = request.peer.toString();
    if (m_wrongCodesByAddress.value(address) >= kWrongPairingCodesPerAddress)
        co_return jsonReply(pairingError("codice errato"));
    m_strangerLog.log(QStringLiteral("[pairing]"), request.peer, QStringLiteral("CORVANTA: pairing_code ricevuto"));
    if (!m_pairingCode)
        co_return jsonReply(pairingError("nessun accoppiamento in corso su questo PC"));
    if (*code != *m_pairingCode) {
        if (++m_wrongCodesByAddress[address] == kWrongPairingCodesPerAddress)
            log(QStringLiteral("CORVANTA: troppi codici errati da %1, i prossimi tentativi sono ignorati").arg(address));
        if (++m_wrongPairingCodes >= kMaxWrongPairingCodes)
            replaceGuessedPairingCode();
        co_return jsonReply(pairingError("codice errato"));
    }
    if (clock().monotonicMs() >= m_pairingCodeExpiresAt.value_or(0))
        co_return jsonReply(pairingError("codice scaduto, riapri la schermata di accoppiamento sul PC"));

    // Used up before anything can wait, so a second request with the code finds none.
    setPairingCode(std::nullopt, std::nullopt);
    const QString flag = pairingFlagPath();
    writePairingFlag(flag);
    log(QStringLiteral("CORVANTA: flag file scritto in ") + flag);
    if (deviceId.isEmpty())
        co_return plainBadRequest("device_id mancante");

    // The computer's own owners of settings and copies share the phones' id space: a
    // phone under one of them could write the computer's settings through its merges
    // and delete the computer's copy rows.
    QStringList reserved = builtInOwnerIds();
    QCoro::Task<QStringList> reading = host.volumeOwnerIds();
    reserved += co_await std::move(reading);
    if (reserved.contains(deviceId)) {
        log(QStringLiteral("CORVANTA: device_id riservato rifiutato: ") + deviceId);
        co_return plainBadRequest("device_id mancante");
    }

    const QString token = issueDeviceToken(deviceId, name);
    if (!name.isEmpty() && name != kDefaultDeviceName) {
        std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
        if (!database)
            throw std::runtime_error("catalogue not open");
        QCoro::Task<> storing = settingsSet(*database, settingsKey::deviceName, name, deviceId);
        co_await std::move(storing);
    }
    co_return jsonReply(Json{{"status", "ok"}, {"token", token.toStdString()}, {"deviceId", deviceId.toStdString()}});
}

QCoro::Task<bool> PhonePart::ensureOnboardingShown()
{
    QCoro::Task<bool> showing = showOnboardingNotice(nullptr);
    const bool accepted = co_await std::move(showing);
    co_return accepted;
}

QCoro::Task<bool> PhonePart::showOnboardingNotice(bool *keepMapHidden)
{
    const QString folder = m_supportFolder.isEmpty() ? appSupportDirSync() : m_supportFolder;
    const QString flag = folder + QLatin1Char('/') + QLatin1String(kOnboardingFlagFileName);
    if (QFileInfo::exists(flag))
        co_return true;
    if (!host.homeExists())
        co_return false;
    const std::weak_ptr<PhonePart *> alive = m_pairingSelf;
    MapShownAgain shown(host, alive);
    QCoro::Task<> preparing = host.prepareForPhoneDialog();
    co_await std::move(preparing);
    if (alive.expired() || !host.homeExists())
        co_return false;
    std::optional<bool> answer;
    if (const PairingNoticePresenter &present = pairingNoticePresenter()) {
        QCoro::Task<std::optional<bool>> asking = present(host.uiContext());
        answer = co_await std::move(asking);
    }
    if (alive.expired())
        co_return false;
    if (answer != true)
        co_return false;
    QDir().mkpath(folder);
    QFile file(flag);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("ok") != 2 || !file.flush())
        throw std::runtime_error("cannot write the onboarding flag");
    file.close();
    if (keepMapHidden) {
        shown.release();
        *keepMapHidden = true;
    }
    co_return true;
}

QCoro::Task<> PhonePart::startPairing()
{
    const std::weak_ptr<PhonePart *> alive = m_pairingSelf;
    // The map stays hidden from the notice's answer until the pairing dialog closes.
    bool mapKeptHidden = false;
    QCoro::Task<bool> notice = showOnboardingNotice(&mapKeptHidden);
    const bool accepted = co_await std::move(notice);
    if (!accepted || alive.expired())
        co_return;
    MapShownAgain shown(host, alive);
    m_pairingAddress = choosePairingAddress(m_routeServices->interfaces.get());
    const QString code = generatePairingCode();
    QCoro::Task<> preparing = host.prepareForPhoneDialog();
    co_await std::move(preparing);
    if (alive.expired() || !host.homeExists())
        co_return;

    // One pairing dialog at a time: an older one goes with its poll.
    if (const std::shared_ptr<PairingDialogHandle> older = m_pairingDialog)
        older->close();
    m_pairingPoll.stop();
    const PairingDialogContent content = pairingDialogContent(code);
    const PairingDialogPresenter &present = pairingDialogPresenter();
    std::shared_ptr<PairingDialogHandle> dialog;
    if (present) {
        dialog = present(host.uiContext(), content, [alive] {
            if (const std::shared_ptr<PhonePart *> self = alive.lock())
                (*self)->pairingDialogClosed();
        });
    }
    if (!dialog || !dialog->isOpen())
        co_return;
    shown.release();
    m_pairingDialog = std::move(dialog);
    m_pairingHidesMap = true;
    m_pairingPoll.startPeriodic(kPairingPollMs, [this] { pollPairingFlag(); });
}

bool PhonePart::pairingDialogOpen() const
{
    return m_pairingDialog && m_pairingDialog->isOpen();
}

void PhonePart::pollPairingFlag()
{
    if (!pairingDialogOpen())
        return;
    try {
        if (!takePairingFlag(pairingFlagPath()))
            return;
    } catch (const std::exception &) {
        return; // no usable folder: no flag can have been written either
    }
    m_pairingPoll.stop();
    // Held here: closing it runs pairingDialogClosed, which lets go of the member.
    if (const std::shared_ptr<PairingDialogHandle> dialog = m_pairingDialog)
        dialog->close();
}

void PhonePart::pairingDialogClosed()
{
    m_pairingPoll.stop();
    m_pairingDialog.reset();
    if (std::exchange(m_pairingHidesMap, false) && host.homeExists())
        host.onDialogClosed();
}

} // namespace corvanta
