// The release-feed check, the offer and the package download.
#include <QDir>
#include <QStandardPaths>

#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/build_info.h"
#include "core/log_service.h"
#include "shell/dialog_steps.h"
#include "shell/home_controller.h"
#include "shell/package_download.h"
#include "shell/system_open.h"
#include "shell/update_dialogs.h"
#include "shell/update_feed.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr qint64 kNoticeMs = 4'000;
constexpr qint64 kSnoozeMs = 259'200'000; // three days

// A static inside the function is built on first use, so the order in which other files initialise
// does not matter. The reference lets the setter swap the one shared instance.
UpdateQuestionPresenter &questionPresenter()
{
    static UpdateQuestionPresenter instance;
    return instance;
}

UpdateProgressPresenter &progressPresenter()
{
    static UpdateProgressPresenter instance;
    return instance;
}

// Clears `updateCheckRunning` however the offer ends.
class UpdateCheckClaim final {
    Q_DISABLE_COPY_MOVE(UpdateCheckClaim)
public:
    explicit UpdateCheckClaim(bool &running)
        : m_running(running)
    {
        m_running = true;
    }
    // The claim lives in the coroutine frame of checkForUpdate(), so each co_return after it
    // clears the flag, and the flag stays set across the waits for the question and the download.
    ~UpdateCheckClaim() { m_running = false; }

private:
    bool &m_running;
};

// Without a presenter the answer is none, the same as a dismissed dialog: the offer is not
// accepted and the app is not quit.
QCoro::Task<std::optional<bool>> ask(QObject *uiContext, UpdateQuestion question)
{
    if (!questionPresenter())
        co_return std::nullopt;
    QCoro::Task<std::optional<bool>> shown = questionPresenter()(uiContext, std::move(question));
    co_return co_await std::move(shown);
}

} // namespace

// Hands back the previous presenter, so a caller can restore it later.
UpdateQuestionPresenter setUpdateQuestionPresenter(UpdateQuestionPresenter replacement)
{
    return std::exchange(questionPresenter(), std::move(replacement));
}

const UpdateQuestionPresenter &updateQuestionPresenter()
{
    return questionPresenter();
}

UpdateProgressPresenter setUpdateProgressPresenter(UpdateProgressPresenter replacement)
{
    return std::exchange(progressPresenter(), std::move(replacement));
}

const UpdateProgressPresenter &updateProgressPresenter()
{
    return progressPresenter();
}

// Fetches the feed, compares build numbers, applies the snooze, asks, then either downloads or
// stores a new snooze. Each wait can outlast the window or overlap another check, so the mounted
// and running flags are tested again after the waits that lead up to the offer.
QCoro::Task<> HomeController::checkForUpdate(bool manual)
{
    if (m_updateCheckRunning)
        co_return;
    QCoro::Task<FeedAnswer> request = fetchUpdateFeed(updateEndpoint());
    const FeedAnswer answer = co_await std::move(request);
    if (answer.error)
        log(QStringLiteral("[UPDATE] controllo fallito: ") + *answer.error);
    const std::optional<QString> build = answer.feed ? feedText(*answer.feed, "build") : std::nullopt;
    const qint64 offered = parseBuildNumber(build.value_or(QString()));
    log(QStringLiteral("[UPDATE] installata %1, disponibile %2")
            .arg(QLatin1String(kBuildLabel), build.value_or(QStringLiteral("?"))));
    if (!m_mounted)
        co_return;
    // Another check may have opened its offer while this one waited for the feed.
    if (m_updateCheckRunning)
        co_return;

    // A missing feed and a build that is not newer both end here. An automatic check stays silent;
    // a manual one says which of the two it was.
    if (!answer.feed || offered <= runningBuildNumber()) {
        if (manual) {
            showNotice(answer.feed ? QStringLiteral("Corvanta è aggiornata (%1).").arg(QLatin1String(kBuildLabel))
                                   : QStringLiteral("Impossibile controllare gli aggiornamenti in questo momento."),
                kNoticeMs);
        }
        co_return;
    }

    // A manual check passes over the snooze, so the user can get the offer again at once.
    if (!manual) {
        QCoro::Task<std::optional<QString>> readBuild = catalogue().getLocalSetting(settingsKey::macUpdateSnoozeBuild);
        const std::optional<qint64> snoozedBuild = parseIntSetting(co_await std::move(readBuild));
        QCoro::Task<std::optional<QString>> readUntil = catalogue().getLocalSetting(settingsKey::macUpdateSnoozeUntil);
        const std::optional<qint64> snoozedUntil = parseIntSetting(co_await std::move(readUntil));
        // Both must hold: the same build and a time not yet reached. A newer build is offered
        // despite the snooze, and a missing time reads as 0, which is always past.
        if (offered == snoozedBuild.value_or(0) && clock().epochMs() < snoozedUntil.value_or(0))
            co_return;
        // Reading the settings gave other work a chance to run. From here to the claim there is no
        // further wait, so no other check can slip in between on the same thread.
        if (m_updateCheckRunning || !m_mounted)
            co_return;
    }

    UpdateCheckClaim claim(m_updateCheckRunning);
    std::optional<bool> accepted;
    {
        // The block ends the guard as soon as the answer is in, so it does not last through the
        // download.
        MapHiddenGuard mapHidden(*this);
        co_await prepareForAction(*this);
        const QString notes
            = boundedOfferText(feedText(*answer.feed, "notes").value_or(QString()).trimmed(), kOfferNotesChars);
        const AppLocalizations &t = currentTexts();
        UpdateQuestion offer{t.newAppVersionText(),
            t.newVersionAvailableText(boundedOfferText(*build, kOfferBuildChars), QLatin1String(kBuildLabel),
                notes.isEmpty() ? QString() : t.whatsNewText(notes)),
            t.laterText(), t.downloadText()};
        QCoro::Task<std::optional<bool>> shown = ask(uiContext(), std::move(offer));
        accepted = co_await std::move(shown);
    }
    // Awaited rather than detached, so the claim holds and further checks return at once until the
    // download and its closing question are over.
    if (accepted == true) {
        QCoro::Task<> download = downloadUpdate(answer.feed);
        co_await std::move(download);
        co_return;
    }
    // Reached by the text button, a dismissal and a missing presenter alike. If build 120 is
    // declined, automatic checks keep quiet about 120 for 259,200,000 ms, but 121 is offered
    // straight away.
    QCoro::Task<> storeBuild = catalogue().setLocalSetting(settingsKey::macUpdateSnoozeBuild, QString::number(offered));
    co_await std::move(storeBuild);
    QCoro::Task<> storeUntil = catalogue().setLocalSetting(
        settingsKey::macUpdateSnoozeUntil, QString::number(clock().epochMs() + kSnoozeMs));
    co_await std::move(storeUntil);
}

// Takes its own share of the feed, which keeps it alive across the waits. The plan is either a
// package or a refusal text; a refusal skips the transfer and joins the same error path as a
// failed download.
QCoro::Task<> HomeController::downloadUpdate(std::shared_ptr<const UpdateFeed> feed)
{
    const QString url = feedText(*feed, "url").value_or(QString());
    const QString sha256 = feedText(*feed, "sha256").value_or(QString());
    const std::optional<qint64> size = feedSize(*feed);
    const UpdateEndpoint endpoint = updateEndpoint();
    const std::variant<PackagePlan, QString> plan = planPackageDownload(url, sha256, endpoint.origin, size);
    std::optional<QString> error;
    QString target;
    if (const QString *refusal = std::get_if<QString>(&plan)) {
        error = *refusal;
    } else {
        const PackagePlan &package = std::get<PackagePlan>(plan);
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QDir().mkpath(folder);
        target = folder + QLatin1Char('/') + package.fileName;

        auto transfer = std::make_shared<PackageDownload>(package, target, endpoint);
        // The members only observe: this coroutine owns the transfer, and the view is held here
        // and in the progress callback. The cancel button reaches both through the members.
        m_packageDownload = transfer;
        std::shared_ptr<UpdateProgressView> view;
        if (progressPresenter()) {
            view = progressPresenter()(uiContext(), currentTexts().downloadingItemText(package.fileName),
                currentTexts().cancelText(), [this] { cancelDownloadPressed(); });
        }
        m_downloadProgress = view;
        QCoro::Task<std::optional<QString>> run = transfer->run([view](int perMille) {
            if (view)
                view->setPerMille(perMille);
        });
        error = co_await std::move(run);
        // Cleared before the view is closed, so a late press of cancel finds nothing to act on.
        m_packageDownload.reset();
        m_downloadProgress.reset();
        // After a cancel the view has already been closed once, so close() must bear a second
        // call.
        if (view)
            view->close();
        // A cancel is the user's own choice: it ends without a log line, a notice or a snooze.
        if (transfer->cancelled())
            co_return;
    }
    // Logged before the mounted test, so a failure is on record even when there is no window left
    // to show it.
    if (error)
        log(QStringLiteral("[UPDATE] download fallito: ") + *error);
    if (!m_mounted)
        co_return;
    if (error) {
        showNotice(currentTexts().updateNotDownloadedText(*error), kNoticeMs);
        co_return;
    }
    QCoro::Task<> reveal = revealInFinder(target);
    co_await std::move(reveal);
    if (!m_mounted)
        co_return;
    const AppLocalizations &t = currentTexts();
    QCoro::Task<std::optional<bool>> shown = ask(
        uiContext(), UpdateQuestion{t.installUpdateText(), t.updateInstallStepsText(), t.laterText(), t.quitAppText()});
    const std::optional<bool> quit = co_await std::move(shown);
    // Only the filled button quits. Otherwise the app runs on and the package stays in the
    // download folder.
    if (quit == true) {
        QCoro::Task<> quitting = quitApp();
        co_await std::move(quitting);
    }
}

// Closes the dialog at once and then tells the transfer to stop; downloadUpdate() resumes when
// run() ends and sees cancelled().
void HomeController::cancelDownloadPressed()
{
    if (const std::shared_ptr<UpdateProgressView> view = m_downloadProgress.lock())
        view->close();
    if (const std::shared_ptr<PackageDownload> transfer = m_packageDownload.lock())
        transfer->cancel();
}

} // namespace corvanta
