/*
 * Runs the update check end to end inside a test: the controller talks to a local HTTPS server,
 * while presenters installed in SetUp answer its questions and record what it shows. A test serves
 * a feed, queues replies in `answers`, then calls check() for a complete run, or startCheck() with
 * driveUntil() to look at a halfway state. The controller's clock is manual, so the drive loop has
 * to push it forward for timed waits to end. The presenters, endpoint, locale and URL handler are
 * process-wide, so TearDown has to undo what SetUp installs.
 */
#pragma once

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QObject>

#include <deque>
#include <memory>

#include <qcoro/qcorofuture.h>

#include "catalogue/settings_keys.h"
#include "core/completer.h"
#include "core/detached.h"
#include "kit/kit_http_server.h"
#include "kit/run_task.h"
#include "platform/file_manager.h"
#include "shell/notice.h"
#include "shell/update_dialogs.h"
#include "shell/update_feed.h"
#include "shell_fakes.h"
#include "texts/localization_scope.h"

namespace corvanta::testing {

// Files handed to the desktop's opener.
class OpenedUrls final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices looks this slot up by the name given in SetUp, so a renamed slot or a
    // changed parameter fails at run time, not at compile time.
    void open(const QUrl &url) { urls << url; }
};

class RecordingFileManager final : public platform::FileManagerService {
public:
    QStringList shown;
    // Finishes without suspending and reports success, so callers follow the path where the item
    // could be shown.
    QCoro::Task<bool> showItem(QString absolutePath) override
    {
        shown << absolutePath;
        co_return true;
    }
};

// The progress dialog as the transfer drives it.
struct ProgressRecord {
    QString title;
    std::function<void()> onCancel;
    QList<int> values;
    // Set by close() alone; destroying the view leaves it false, so a test can tell the two apart.
    bool closed = false;
};

class RecordingProgressView final : public UpdateProgressView {
public:
    explicit RecordingProgressView(std::shared_ptr<ProgressRecord> record)
        : m_record(std::move(record))
    { }
    void setPerMille(int value) override { m_record->values << value; }
    void close() override { m_record->closed = true; }

private:
    // Shared with the fixture's `progress` list, so the values stay readable after the transfer
    // has destroyed its view.
    std::shared_ptr<ProgressRecord> m_record;
};

// What a question shown to the user answers.
struct QuestionAnswer {
    std::optional<bool> value;
    std::shared_ptr<Completer> holdUntil; // kept open until completed
    // Looked at after holdUntil, so a held question can also end in an exception.
    bool throws = false;
};
inline QuestionAnswer say(std::optional<bool> value, std::shared_ptr<Completer> holdUntil = nullptr)
{
    QuestionAnswer answer;
    answer.value = value;
    answer.holdUntil = std::move(holdUntil);
    return answer;
}

// A controller over fakes, a TLS server on 127.0.0.1 that the update client trusts
// through the extra certificate, and every dialog, notice and reveal recorded.
class UpdateTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        certificate = makeKitCertificate();
        server = std::make_unique<KitHttpServer>(certificate);
        // The setters return the presenter they replace; it is kept so that TearDown can put it
        // back.
        m_questions
            = setUpdateQuestionPresenter([this](QObject *, UpdateQuestion question) { return answer(question); });
        m_progress
            = setUpdateProgressPresenter([this](QObject *, QString title, QString,
                                             std::function<void()> onCancel) -> std::unique_ptr<UpdateProgressView> {
                  auto record = std::make_shared<ProgressRecord>();
                  record->title = title;
                  record->onCancel = std::move(onCancel);
                  progress << record;
                  return std::make_unique<RecordingProgressView>(record);
              });
        // A call without a notice carries no text and leaves the list unchanged.
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices << notice->text;
        });
        platform::setFileManagerService(&fileManager);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        // The start-up runs its course first, its own automatic check included (sending
        // nothing); the next automatic one is a day away.
        home.writeFile(QStringLiteral(".local/share/Corvanta/eula_accepted.flag"), "2025-01-01T10:00:00");
        setEndpoint(QUrl(), 600'000);
        make().start();
        clock.advance(25'000);
        resetLog();
        // The server becomes the endpoint only now, after the start-up check and the log reset, so
        // its requests and log lines belong to the test itself.
        setEndpoint(server->origin(), 600'000);
    }
    void TearDown() override
    {
        // The base goes first, while the recorders are still installed, so anything it sets off
        // while shutting down reaches them and not the real desktop.
        ControllerTest::TearDown();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        platform::setFileManagerService(nullptr);
        setNoticePresenter({});
        setUpdateProgressPresenter(m_progress);
        setUpdateQuestionPresenter(m_questions);
        setUpdateEndpoint(std::nullopt);
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
    }

    void resetLog()
    {
        LogService::resetForTesting();
        // Removed between the reset and the new initialisation, so the next log starts from an
        // empty file.
        QFile::remove(home.supportFolder() + QStringLiteral("/corvanta.log"));
        LogService::initSync();
    }
    void forgetPostponement()
    {
        catalogueState.settings.remove(settingsKey::macUpdateSnoozeBuild);
        catalogueState.settings.remove(settingsKey::macUpdateSnoozeUntil);
    }
    void setEndpoint(const QUrl &origin, qint64 limitMs)
    {
        setUpdateEndpoint(UpdateEndpoint{origin, {certificate.certificate}, limitMs});
    }
    void serveFeed(const QByteArray &json, const QByteArray &contentType = "application/json")
    {
        server->setAnswer(kUpdateFeedPath, KitAnswer::text(json, contentType));
    }
    // Both values are pasted in without JSON escaping, so a quote or backslash must arrive already
    // escaped. feed("b246") gives {"build":"b246","notes":"Bug fixes"}, with no package to
    // download.
    static QByteArray feed(const QByteArray &build, const QByteArray &notes = "Bug fixes")
    {
        return "{\"build\":\"" + build + "\",\"notes\":\"" + notes + "\"}";
    }
    // A feed offering b246 as the package at `path` with the given bytes.
    // With a size, the feed gives the package's length.
    QByteArray packageFeed(const QByteArray &path, const QByteArray &bytes, bool upperDigest = false,
        std::optional<qint64> size = std::nullopt)
    {
        // The digest comes from `bytes`, not from what the server sends; serving other bytes at
        // `path` produces a mismatch. This method does not register the package with the server.
        QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        if (upperDigest)
            digest = digest.toUpper();
        // The size is independent of `bytes` too, so a feed can claim a wrong length. A size of 5
        // ends the object with ,"size":5} and no size leaves the key out.
        return "{\"build\":\"b246\",\"notes\":\"\",\"url\":\"" + server->url(path).toEncoded() + "\",\"sha256\":\""
            + digest + "\"" + (size ? ",\"size\":" + QByteArray::number(*size) : QByteArray()) + "}";
    }
    QString downloads() const { return home.path() + QStringLiteral("/Downloads"); }
    QStringList downloadedNames() const
    {
        // Hidden files are listed as well, so a leftover with a dot name does not go unnoticed.
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Runs a check to its end: the event loop turns, and the manual clock moves in small
    // steps so the dialog steps' short waits pass.
    std::exception_ptr check(bool manual)
    {
        auto running = startCheck(manual);
        settle(running);
        return running->error;
    }
    struct Running {
        bool done = false;
        std::exception_ptr error;
    };
    std::shared_ptr<Running> startCheck(bool manual)
    {
        auto running = std::make_shared<Running>();
        // QCoro starts a task eagerly, so the check already runs to its first suspension here,
        // before track() awaits it.
        QCoro::Task<> task = controller->checkForUpdate(manual);
        runDetached(track(std::move(task), running));
        return running;
    }
    template<typename Pred>
    bool driveUntil(Pred pred, int limitMs = 60'000)
    {
        return spinUntil(
            [&] {
                // Tested before the clock moves, so a condition that already holds costs no time.
                // Otherwise each turn adds 20 ms: ten failed turns move the clock by 200 ms.
                // limitMs bounds spinUntil and does not count these steps.
                if (pred())
                    return true;
                clock.advance(20);
                return pred();
            },
            limitMs);
    }
    void settle(const std::shared_ptr<Running> &running)
    {
        // A failed ASSERT leaves only this function, so after a timeout check() still returns,
        // with the failure recorded and a null error.
        ASSERT_TRUE(driveUntil([&] { return running->done; }));
    }

    QStringList updateLines() const
    {
        QStringList lines;
        for (const QString &line : logMessages()) {
            if (line.startsWith(QLatin1String("[UPDATE]")))
                lines << line;
        }
        return lines;
    }

    KitCertificate certificate;
    std::unique_ptr<KitHttpServer> server;
    QStringList questions; // "<title>|<text>"
    // Used front to back, one for each question; once empty, further questions get no value.
    std::deque<QuestionAnswer> answers;
    QList<std::shared_ptr<ProgressRecord>> progress;
    QStringList notices;
    RecordingFileManager fileManager;
    OpenedUrls opened;

private:
    // Static and given shared state, so it does not depend on the fixture. Catching everything
    // lets `done` become true after a failure too, with `error` already in place.
    static QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<Running> running)
    {
        try {
            co_await std::move(task);
        } catch (...) {
            running->error = std::current_exception();
        }
        running->done = true;
    }
    QCoro::Task<std::optional<bool>> answer(UpdateQuestion question)
    {
        // Recorded before any wait, so a test can drive until the question appears and act while
        // it is still open. The reply is also popped before suspending, so an overlapping question
        // takes the next one.
        questions << question.title + QLatin1Char('|') + question.text;
        QuestionAnswer next = answers.empty() ? QuestionAnswer{} : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (next.holdUntil) {
            QFuture<void> released = next.holdUntil->future();
            co_await released;
        }
        if (next.throws)
            throw std::runtime_error("dialog failed");
        co_return next.value;
    }

    UpdateQuestionPresenter m_questions;
    UpdateProgressPresenter m_progress;
};

} // namespace corvanta::testing
