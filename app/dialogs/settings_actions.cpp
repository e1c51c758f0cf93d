// The settings dialog's operations: login item, backup-disk alert days, language, log.
#include <QPointer>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "dialogs/dialogs_host.h"
#include "dialogs/dialogs_part.h"
#include "platform/app_channel.h"
#include "platform/clock.h"
#include "safety/safety_part.h"
#include "texts/language_chooser.h"
#include "texts/ui_locale_store.h"

namespace corvanta {
namespace {

// Used when the catalogue holds no readable number of days.
constexpr int kDefaultBackupWarnDays = 7;

// `ui_locale` in the catalogue the host holds now.
class CatalogueUiLocaleStore final : public UiLocaleStore {
public:
    // Holds the host, not a database: each call asks for the current one, so a catalogue swapped
    // in between is respected.
    explicit CatalogueUiLocaleStore(DialogsHost &host)
        : m_host(host)
    { }
    QCoro::Task<std::optional<QString>> readUiLocale() override
    {
        // This shared pointer keeps the database alive until the read has finished, even if the
        // host lets go of it meanwhile.
        std::shared_ptr<CatalogueDatabase> db = m_host.catalogueDatabase();
        if (!db)
            co_return std::nullopt;
        QCoro::Task<std::optional<QString>> reading = settingsGet(*db, settingsKey::uiLocale, settingsKey::localDevice);
        std::optional<QString> value = co_await std::move(reading);
        co_return value;
    }
    QCoro::Task<> writeUiLocale(QString value) override
    {
        std::shared_ptr<CatalogueDatabase> db = m_host.catalogueDatabase();
        if (!db)
            co_return;
        // The empty text is stored, not deleted: it records the choice to follow the system.
        QCoro::Task<> writing = settingsSet(*db, settingsKey::uiLocale, value, settingsKey::localDevice);
        co_await std::move(writing);
    }

private:
    DialogsHost &m_host;
};

} // namespace

QCoro::Task<> DialogsPart::showSettingsDialog()
{
    // The home screen's copy is loaded only by the warnings check, which may not have
    // run yet today: a stale 7 would be stepped over the stored value.
    if (std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase()) {
        QCoro::Task<std::optional<QString>> reading
            = settingsGet(*db, settingsKey::backupWarnDays, settingsKey::localDevice);
        const std::optional<QString> stored = co_await std::move(reading);
        // The home screen can go away during a wait, so it is checked again after each one before
        // its parts are used.
        if (!host.homeExists())
            co_return;
        // A stored "14" gives 14; a missing or unreadable value gives 7.
        host.safetyPart().setBackupWarnDays(int(parseIntSetting(stored).value_or(kDefaultBackupWarnDays)));
    }
    QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
    // Not read, only held: it lives until this coroutine ends, so what was prepared stays in force
    // while the dialog is open. Dropping the variable would release it before the dialog shows.
    const std::shared_ptr<void> mapHidden = co_await std::move(preparing);
    // Without a registered settings screen nothing opens, and onDialogClosed is not called either.
    if (!host.homeExists() || !dialogsScreens().settings)
        co_return;
    QCoro::Task<> showing = dialogsScreens().settings(host.uiContext(), *this);
    co_await std::move(showing);
    host.onDialogClosed();
}

QCoro::Task<bool> DialogsPart::readLoginItemState()
{
    // The host answers on a later turn, so the switch shows its waiting state first.
    co_await sleepFor(0);
    co_return callChannelBool(host.channel(), QStringLiteral("isLoginItemEnabled"));
}

QCoro::Task<> DialogsPart::setLoginItem(bool enabled)
{
    // The channel call below returns its reply directly, so one turn of the event loop is given
    // first.
    co_await sleepFor(0);
    AppChannel *channel = host.channel();
    if (!channel)
        co_return;
    // A failure is only logged. The dialog rebuilds afterwards and reads the state again, so the
    // switch ends up showing what the host reports, not what was asked for.
    const ChannelReply reply = channel->invoke(QStringLiteral("setLoginItemEnabled"), enabled);
    if (reply.kind == ChannelReply::Kind::Error) {
        // Code "E1" with message "denied" is logged as "E1: denied"; an empty message leaves the
        // code alone.
        QString error = reply.code;
        if (!reply.message.isEmpty())
            error += QStringLiteral(": ") + reply.message;
        log(QStringLiteral("[Startup] macOS login item: ") + error);
    } else if (reply.kind == ChannelReply::Kind::NotImplemented) {
        log(QStringLiteral("[Startup] macOS login item: not implemented"));
    }
}

int DialogsPart::backupWarnDays() const
{
    return host.safetyPart().backupWarnDays();
}

// Steps the value held by the safety part, stores it, then updates that part and starts a new
// check. No limit is applied here: the caller keeps the range, as the settings dialog does by
// disabling its buttons at the ends.
QCoro::Task<> DialogsPart::changeBackupWarnDays(int delta)
{
    const int days = backupWarnDays() + delta;
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    // Without a catalogue nothing changes, so the value in memory does not drift from the stored
    // one.
    if (!db)
        co_return;
    // The warnings check reads the setting, so the write comes before it starts.
    QCoro::Task<> writing
        = settingsSet(*db, settingsKey::backupWarnDays, QString::number(days), settingsKey::localDevice);
    co_await std::move(writing);
    if (!host.homeExists())
        co_return;
    SafetyPart &safety = host.safetyPart();
    safety.setBackupWarnDays(days);
    // Not awaited, so the dialog can already redraw with the new number while the check runs.
    runDetached(safety.checkBackupWarnings());
}

QCoro::Task<QString> DialogsPart::readUiLocale()
{
    CatalogueUiLocaleStore store(host);
    QCoro::Task<std::optional<QString>> reading = store.readUiLocale();
    const std::optional<QString> value = co_await std::move(reading);
    // A value that was not set and a stored empty text both come back as empty text; callers
    // cannot tell them apart.
    co_return value.value_or(QString());
}

// Gives the general language chooser this host's store and screens as steps. The steps can run
// after long waits, so they check that the home screen is still there before they use it.
QCoro::Task<> DialogsPart::chooseUiLanguage()
{
    // Lives in this coroutine's frame, so it outlasts the chooser, which is awaited to its end
    // below.
    CatalogueUiLocaleStore store(host);
    // Becomes null when the context object is destroyed; the plain owner pointer below has no such
    // guard and relies on this one.
    QPointer<QObject> context(host.context());
    DialogsHost *owner = &host;
    LanguageChooserSteps steps;
    // The settings dialog keeps the map hidden; only the two frames and 200 ms remain.
    steps.prepareForAction = []() -> QCoro::Task<> {
        co_await sleepFor(0);
        co_await sleepFor(0);
        co_await sleepFor(200);
    };
    steps.showMenu = [owner, context](const QString &current) -> QCoro::Task<std::optional<QString>> {
        // The order matters: owner is touched only once the context is known to be alive.
        if (!context || !owner->homeExists() || !dialogsScreens().languageMenu)
            co_return std::nullopt;
        QCoro::Task<std::optional<QString>> asking = dialogsScreens().languageMenu(owner->uiContext(), current);
        std::optional<QString> chosen = co_await std::move(asking);
        co_return chosen;
    };
    // A null result tells the chooser that the home screen is gone.
    steps.homeContext
        = [owner, context]() -> QObject * { return context && owner->homeExists() ? context.data() : nullptr; };
    steps.redraw = [owner, context] {
        if (context)
            owner->notifyChanged();
    };
    // The namespace is spelled out because the member function of the same name would hide the
    // free one.
    QCoro::Task<> choosing = corvanta::chooseUiLanguage(store, std::move(steps));
    co_await std::move(choosing);
}

QString DialogsPart::logFilePath() const
{
    return host.logFilePath();
}

QCoro::Task<> DialogsPart::showLogViewer()
{
    // No coroutine of its own: the host's task goes straight to the caller.
    return host.showLogViewer();
}

QCoro::Task<> DialogsPart::openLogFolder()
{
    return host.openLogFolder();
}

} // namespace corvanta
