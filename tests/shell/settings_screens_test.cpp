#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/folder_choice.h"
#include "dialogs/dialogs_part.h"
#include "dialogs/feature_tour.h"
#include "dialogs/guide.h"
#include "kit/desktop_fakes.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "map/map_part.h"
#include "map/map_web_view.h"
#include "platform/app_channel.h"
#include "safety/safety_part.h"
#include "shell/control_panel.h"
#include "shell/home_commands.h"
#include "shell/log_viewer.h"
#include "shell/notice.h"
#include "shell/shell_fakes.h"
#include "texts/language_menu.h"
#include "texts/localization_scope.h"

namespace corvanta::testing {
namespace {

// The host's login item: answers as told, records every call; `onAsk` runs as the state
// is asked, while the dialog still waits for the answer.
class FakeLoginChannel final : public AppChannel {
public:
    ChannelReply invoke(const QString &method, const QVariant &argument) override
    {
        calls << (argument.isValid() ? method + QLatin1Char(' ') + argument.toString() : method);
        if (method == u"isLoginItemEnabled") {
            if (onAsk)
                onAsk();
            return ChannelReply::success(enabled);
        }
        if (method == u"setLoginItemEnabled") {
            if (refuse)
                return ChannelReply::error(QStringLiteral("login_item"), QStringLiteral("refused"));
            enabled = argument.toBool();
            return ChannelReply::success(true);
        }
        return ChannelReply::notImplemented();
    }
    QStringList calls;
    bool enabled = false;
    bool refuse = false;
    std::function<void()> onAsk;
};

// The warnings check records the days it finds stored as it starts.
class RecordingWarnings final : public SafetyPart {
public:
    RecordingWarnings(SafetyHost &host, std::shared_ptr<CatalogueDatabase> &db, QStringList &seen)
        : SafetyPart(host)
        , m_db(db)
        , m_seen(seen)
    { }
    QCoro::Task<> checkBackupWarnings() override
    {
        QCoro::Task<std::optional<QString>> reading
            = settingsGet(*m_db, settingsKey::backupWarnDays, settingsKey::localDevice);
        const std::optional<QString> stored = co_await std::move(reading);
        m_seen << stored.value_or(QStringLiteral("-"));
    }

private:
    std::shared_ptr<CatalogueDatabase> &m_db;
    QStringList &m_seen;
};

// The integrity work's issue operations and the thumbnail cache, recorded; the list can
// be held back.
struct GuideRecord {
    QList<FileIssue> issues;
    QStringList calls;
    bool holdLoad = false;
    int loadsEnded = 0;
    std::function<bool()> guideOpen;
};

class RecordingDialogs final : public DialogsPart {
public:
    RecordingDialogs(DialogsHost &host, GuideRecord &record)
        : DialogsPart(host)
        , r(record)
    { }
    QCoro::Task<QList<FileIssue>> loadFileIssues() override
    {
        r.calls << QStringLiteral("load");
        while (r.holdLoad)
            co_await sleepFor(100);
        ++r.loadsEnded;
        QList<FileIssue> copy = r.issues;
        co_return copy;
    }
    QCoro::Task<> clearFileIssues() override
    {
        r.calls << QStringLiteral("clear");
        r.issues.clear();
        co_return;
    }
    QCoro::Task<> dismissFileIssue(QString hash) override
    {
        r.calls << QStringLiteral("dismiss ") + hash;
        co_return;
    }
    QCoro::Task<> reRequestFromIssue(QString hash) override
    {
        r.calls << QStringLiteral("reRequest ") + hash;
        co_return;
    }
    QCoro::Task<> clearThumbnailCache() override
    {
        r.calls << QStringLiteral("clearThumbnailCache guideOpen=%1").arg(int(r.guideOpen()));
        co_return;
    }

private:
    GuideRecord &r;
};

// The map page's view: loads counted.
class CountingMapView final : public MapWebView {
public:
    explicit CountingMapView(int &loads)
        : m_loads(loads)
    { }
    void load(const QString &) override { ++m_loads; }
    void run(const QString &) override { }

private:
    int &m_loads;
};

// A chooser that fails.
class ThrowingChooser final : public FolderChooser {
public:
    QCoro::Task<std::optional<QString>> chooseFolder(const QString &, const QString &, const QString &) override
    {
        throw std::runtime_error("chooser failed");
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> chooseFile(const QString &, const QString &, const QStringList &) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> chooseSaveFile(const QString &, const QString &) override
    {
        co_return std::nullopt;
    }
};

// Receives what QDesktopServices would open.
class UrlSink final : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void record(const QUrl &url) { emit opened(url); }
signals:
    void opened(const QUrl &url);
};

QDialog *openDialog(const QString &name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible())
            return qobject_cast<QDialog *>(w);
    }
    return nullptr;
}

// A started controller over a real catalogue, the clock manual, notices recorded.
class SettingsScreensTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices << notice->text;
        });
        m_viewer = setLogViewerPresenter(
            [this](QObject *, const LogViewerContent &) { opened << QStringLiteral("viewer"); });
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urlSink, "record");
        QObject::connect(&urlSink, &UrlSink::opened, [this](const QUrl &url) { opened << url.toLocalFile(); });
        setFolderChooser(&chooser);
        services.channel = &channel;
    }
    void start()
    {
        HomeParts parts;
        parts.safety = [this](SafetyHost &h) { return std::make_unique<RecordingWarnings>(h, db, checks); };
        parts.dialogs = [this](DialogsHost &h) { return std::make_unique<RecordingDialogs>(h, guide); };
        guide.guideOpen = [] { return openDialog(QStringLiteral("guideDialog")) != nullptr; };
        setMapWebViewFactory([this] { return std::make_unique<CountingMapView>(mapLoads); });
        HomeController &c = make(std::move(parts));
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        runTask(addOrphanBackupOnlyColumn(*db));
        c.start();
        clock.advance(30'000);
        c.setCatalogue(db, std::make_shared<SettingsStore>(*db));
        checks.clear();
        notices.clear();
    }
    void TearDown() override
    {
        guide.holdLoad = false;
        for (const QString &name : {QStringLiteral("languageMenu"), QStringLiteral("settingsDialog"),
                 QStringLiteral("mirrorFoldersDialog"), QStringLiteral("guideDialog"), QStringLiteral("tourDialog")}) {
            if (QDialog *d = openDialog(name))
                d->reject();
        }
        spin([this] { return running == 0; });
        // Closed dialogs go now, not after the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setFolderChooser(nullptr);
        setMapWebViewFactory(nullptr);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        setLogViewerPresenter(std::move(m_viewer));
        setNoticePresenter({});
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        ControllerTest::TearDown();
        if (db)
            runTask(closeCatalogueDatabase(*db));
    }

    HomeController &c() { return *controller; }
    SafetyPart &safety() { return controller->safety(); }
    DialogsPart &dialogs() { return controller->dialogs(); }

    // Runs the task without waiting; `running` counts what has not ended.
    void launch(QCoro::Task<> task)
    {
        ++running;
        runDetached(&urlSink, std::move(task), std::function<void()>([this] { --running; }));
    }
    // Runs the task to its end, moving the manual clock along.
    void finish(QCoro::Task<> task)
    {
        const int before = running;
        launch(std::move(task));
        ASSERT_TRUE(spin([&] { return running == before; }));
    }
    // Moves the manual clock while the event loop turns, until the condition holds.
    template<typename Pred>
    bool spin(Pred pred)
    {
        return spinUntil(
            [&] {
                clock.advance(50);
                return pred();
            },
            10'000);
    }

    void setSetting(const QString &key, const std::optional<QString> &value)
    {
        runTask(settingsSet(*db, key, value, QStringLiteral("local")));
    }
    std::optional<QString> setting(const QString &key)
    {
        return runTask(settingsGet(*db, key, QStringLiteral("local")));
    }
    qint64 addVolume(bool isBackup, bool ignored = false)
    {
        runTask(executeSql(*db,
            QStringLiteral("INSERT INTO volumes (label, type, root_path, scan_from, ignored, is_backup) "
                           "VALUES ('v', ?, '', 'Photos', ?, ?)"),
            sqlArgs(qint64(isBackup ? 1 : 0), ignored, isBackup)));
        const std::vector<ResultRow> rows
            = runTask(selectRows(customSelect(*db, QStringLiteral("SELECT MAX(id) AS id FROM volumes"))));
        return readColumn<qint64>(rows.front(), u"id");
    }

    QDialog *openSettings()
    {
        launch(dialogs().showSettingsDialog());
        QDialog *dialog = nullptr;
        spin([&] { return (dialog = openDialog(QStringLiteral("settingsDialog"))) != nullptr; });
        return dialog;
    }
    template<typename T = QAbstractButton>
    T *child(QDialog *dialog, const QString &name)
    {
        const QList<T *> found = dialog->findChildren<T *>(name);
        for (T *w : found) {
            if (w->isVisibleTo(dialog))
                return w;
        }
        return nullptr;
    }
    void close(QDialog *dialog)
    {
        child<QAbstractButton>(dialog, QStringLiteral("closeButton"))->click();
        spin([&] { return running == 0; });
    }

    FixtureMountBase base{QDir::tempPath() + QStringLiteral("/cv-settings-mnt/")};
    FakeLoginChannel channel;
    FakeFolderChooser chooser;
    UrlSink urlSink;
    std::shared_ptr<CatalogueDatabase> db;
    QStringList checks;
    QStringList notices;
    QStringList opened;
    int running = 0;
    GuideRecord guide;
    int mapLoads = 0;

private:
    LogViewerPresenter m_viewer;
};

// ---- Settings ----

// The days come from the stored setting each opening (7 when absent or not a number);
// minus stops at 1 and plus at 60.
TEST_F(SettingsScreensTest, DaysRowReadsTheStoredValueAndStopsAtItsLimits)
{
    start();
    struct Row {
        const char *name;
        std::optional<QString> stored;
        QString shown;
        bool minus;
        bool plus;
    };
    const Row rows[] = {
        {"absent", std::nullopt, "7", true, true},
        {"not a number", QStringLiteral("x"), "7", true, true},
        {"one", QStringLiteral("1"), "1", false, true},
        {"sixty", QStringLiteral("60"), "60", true, false},
        {"stored thirty over the field's seven", QStringLiteral("30"), "30", true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        safety().setBackupWarnDays(7);
        setSetting(settingsKey::backupWarnDays, row.stored);
        QDialog *dialog = openSettings();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("daysCount"))->text(), row.shown);
        EXPECT_EQ(child(dialog, QStringLiteral("minusDay"))->isEnabled(), row.minus);
        EXPECT_EQ(child(dialog, QStringLiteral("plusDay"))->isEnabled(), row.plus);
        EXPECT_EQ(child(dialog, QStringLiteral("minusDay"))->toolTip(), QStringLiteral("−1 giorno"));
        close(dialog);
    }
}

// From 7, plus stores "8" before the warnings check starts and the row shows 8; the
// map stays hidden while the dialog is open.
TEST_F(SettingsScreensTest, PlusStoresBeforeTheCheckStarts)
{
    start();
    QDialog *dialog = openSettings();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(c().map().hideMapWebView());
    child(dialog, QStringLiteral("plusDay"))->click();
    ASSERT_TRUE(spin([&] { return child<QLabel>(dialog, QStringLiteral("daysCount"))->text() == u"8"; }));
    EXPECT_EQ(setting(settingsKey::backupWarnDays), QStringLiteral("8"));
    ASSERT_FALSE(checks.isEmpty());
    EXPECT_EQ(checks.first(), QStringLiteral("8"));
    EXPECT_EQ(safety().backupWarnDays(), 8);
    close(dialog);
    // A disk offer of this machine may still hold the map hidden for a moment.
    EXPECT_TRUE(spin([&] { return !c().map().hideMapWebView(); }));
}

// The language menu's choice is stored and applied, the row names it, and the map stays
// hidden until the settings dialog closes; following the system stores the empty text;
// a dismissed menu writes nothing.
TEST_F(SettingsScreensTest, LanguageChoiceStoredAppliedOrDismissed)
{
    start();
    QDialog *dialog = openSettings();
    ASSERT_NE(dialog, nullptr);
    auto choose = [&](std::optional<int> option) {
        child(dialog, QStringLiteral("languageRow"))->click();
        QDialog *menu = nullptr;
        ASSERT_TRUE(spin([&] { return (menu = openDialog(QStringLiteral("languageMenu"))) != nullptr; }));
        if (option)
            static_cast<LanguageMenu *>(menu)->options().at(*option)->click();
        else
            menu->reject();
    };

    choose(3); // Español
    ASSERT_TRUE(spin([&] { return child<QLabel>(dialog, QStringLiteral("languageName"))->text() == u"Español"; }));
    EXPECT_EQ(setting(settingsKey::uiLocale), QStringLiteral("es"));
    EXPECT_EQ(LocalizationScope::instance().language(), QStringLiteral("es"));
    EXPECT_EQ(
        child(dialog, QStringLiteral("closeButton"))->text(), lookupAppLocalizations(QStringLiteral("es")).closeText());
    EXPECT_TRUE(c().map().hideMapWebView());

    choose(0); // follow the system
    ASSERT_TRUE(spin([&] { return setting(settingsKey::uiLocale) == QString(); }));
    ASSERT_TRUE(spin([&] {
        return child<QLabel>(dialog, QStringLiteral("languageName"))->text()
            == AppLocalizations::of(dialog).followMacosText();
    }));
    EXPECT_TRUE(setting(settingsKey::uiLocale).has_value());
    EXPECT_FALSE(LocalizationScope::instance().localeOverride());

    setSetting(settingsKey::uiLocale, QStringLiteral("fr"));
    choose(std::nullopt);
    spin([&] { return running == 1; });
    clock.advance(1000);
    EXPECT_EQ(setting(settingsKey::uiLocale), QStringLiteral("fr"));
    EXPECT_TRUE(c().map().hideMapWebView());
    close(dialog);
    // A disk offer of this machine may still hold the map hidden for a moment.
    EXPECT_TRUE(spin([&] { return !c().map().hideMapWebView(); }));
}

// The switch shows on while the host has not answered, then the host's state; a toggle
// asks the host to switch and asks again; a refusal is logged and the switch follows
// the host; without a channel it reads off.
TEST_F(SettingsScreensTest, LoginSwitchFollowsTheHost)
{
    start();
    std::optional<bool> whileAsking;
    QDialog *dialog = nullptr;
    channel.onAsk = [&] {
        if (QDialog *d = openDialog(QStringLiteral("settingsDialog")))
            whileAsking = child<QCheckBox>(d, QStringLiteral("loginSwitch"))->isChecked();
    };
    dialog = openSettings();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spin([&] { return !child<QCheckBox>(dialog, QStringLiteral("loginSwitch"))->isChecked(); }));
    EXPECT_EQ(whileAsking, true);

    channel.calls.clear();
    child(dialog, QStringLiteral("loginSwitch"))->click();
    ASSERT_TRUE(spin([&] { return channel.calls.size() == 2; }));
    EXPECT_EQ(
        channel.calls, QStringList({QStringLiteral("setLoginItemEnabled true"), QStringLiteral("isLoginItemEnabled")}));
    ASSERT_TRUE(spin([&] { return child<QCheckBox>(dialog, QStringLiteral("loginSwitch"))->isChecked(); }));

    channel.refuse = true;
    channel.calls.clear();
    child(dialog, QStringLiteral("loginSwitch"))->click();
    ASSERT_TRUE(spin([&] { return channel.calls.size() == 2; }));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[Startup] macOS login item: login_item: refused")));
    EXPECT_TRUE(
        spin([&] { return child<QCheckBox>(dialog, QStringLiteral("loginSwitch"))->property("pending") == false; }));
    EXPECT_TRUE(child<QCheckBox>(dialog, QStringLiteral("loginSwitch"))->isChecked());
    close(dialog);
}

// Without the host's channel the switch reads off.
TEST_F(SettingsScreensTest, LoginSwitchOffWithoutChannel)
{
    services.channel = nullptr;
    start();
    QDialog *dialog = openSettings();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(
        spin([&] { return child<QCheckBox>(dialog, QStringLiteral("loginSwitch"))->property("pending") == false; }));
    EXPECT_FALSE(child<QCheckBox>(dialog, QStringLiteral("loginSwitch"))->isChecked());
    close(dialog);
}

// The log row shows the file's path, or the unavailable text before the log service
// started; its buttons open the log's folder and the viewer.
TEST_F(SettingsScreensTest, LogRow)
{
    start();
    QDialog *dialog = openSettings();
    const QString path = c().logFilePath();
    ASSERT_FALSE(path.isEmpty());
    // The path may break after each "/": it wraps instead of being cut.
    EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("logPath"))->text().remove(QChar(0x200B)), path);
    child(dialog, QStringLiteral("openLogFolder"))->click();
    child(dialog, QStringLiteral("showLogViewer"))->click();
    ASSERT_TRUE(spin([&] { return opened.size() == 2; }));
    EXPECT_TRUE(opened.contains(QFileInfo(path).absolutePath()));
    EXPECT_TRUE(opened.contains(QStringLiteral("viewer")));
    close(dialog);

    LogService::resetForTesting();
    dialog = openSettings();
    EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("logPath"))->text(),
        lookupAppLocalizations(QStringLiteral("en")).unavailableText());
    close(dialog);
    LogService::initSync();
}

// In German, the longest language, the whole settings content fits: no scroll bar, and
// the log path wraps inside the row instead of running out of it.
TEST_F(SettingsScreensTest, GermanSettingsFitWithoutScrolling)
{
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("de"));
    start();
    QDialog *dialog = openSettings();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QCoreApplication::processEvents();
    auto *scroll = dialog->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    QLabel *path = child<QLabel>(dialog, QStringLiteral("logPath"));
    EXPECT_LE(path->mapTo(scroll->widget(), QPoint(path->width(), 0)).x(), scroll->widget()->width());
    EXPECT_GE(path->height(), path->heightForWidth(path->width()));
    close(dialog);
    LocalizationScope::instance().setLocaleOverride(std::nullopt);
}

// ---- Mirror folders ----

// A folder added twice is listed once; a ticked folder goes into the raw list; removing
// it drops it from all three settings; the interval is stored and redraws the home screen.
TEST_F(SettingsScreensTest, MirrorFolderListAndItsSettings)
{
    start();
    safety().setMirrorFolders({});
    const QString docs = home.makeDir(QStringLiteral("Documents"));
    const QString papers = home.makeDir(QStringLiteral("Papers"));
    chooser.folder = docs;
    finish(dialogs().addMirrorFolder({}));
    finish(dialogs().addMirrorFolder({}));
    EXPECT_EQ(safety().mirrorFolders(), QStringList{docs});
    EXPECT_EQ(setting(settingsKey::mirrorFoldersJson), QStringLiteral("[\"%1\"]").arg(docs));
    chooser.folder = papers;
    finish(dialogs().addMirrorFolder({}));

    finish(dialogs().setMirrorRawFolder(docs, true, {}));
    EXPECT_EQ(setting(settingsKey::mirrorRawFoldersJson), QStringLiteral("[\"%1\"]").arg(docs));
    safety().setMirrorDestOverrides({{docs, QStringLiteral("Archive")}});
    finish(safety().saveMirrorDestOverrides());

    int changed = 0;
    finish(dialogs().removeMirrorFolder(0, [&] { ++changed; }));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(safety().mirrorFolders(), QStringList{papers});
    EXPECT_TRUE(safety().mirrorRawFolders().isEmpty());
    EXPECT_TRUE(safety().mirrorDestOverrides().isEmpty());
    EXPECT_EQ(setting(settingsKey::mirrorFoldersJson), QStringLiteral("[\"%1\"]").arg(papers));
    EXPECT_EQ(setting(settingsKey::mirrorRawFoldersJson), QStringLiteral("[]"));
    EXPECT_EQ(setting(settingsKey::mirrorDestOverrideJson), QStringLiteral("{}"));

    int redraws = 0;
    // The counter lives only in this body: the connection goes with it, before the
    // tear-down's clock steps redraw again.
    QObject counting;
    QObject::connect(&c(), &HomeController::changed, &counting, [&] { ++redraws; });
    finish(dialogs().setMirrorMinIntervalDays(7, {}));
    EXPECT_EQ(safety().mirrorMinIntervalDays(), 7);
    EXPECT_GE(redraws, 1);
    EXPECT_EQ(setting(settingsKey::mirrorMinIntervalDays), QStringLiteral("7"));
}

// The destination must lie below the backup disk's mount folder, compared exactly.
TEST_F(SettingsScreensTest, MirrorDestinationBelowTheBackupDisk)
{
    start();
    const QString folder = home.makeDir(QStringLiteral("Documents"));
    const qint64 backup = addVolume(true);
    c().volumes().mountVolume(backup, base(QStringLiteral("Backup/Photos")));
    const QString refused = lookupAppLocalizations(QStringLiteral("en")).destinationMustBeOnBackupDiskText();
    struct Row {
        const char *name;
        QString chosen;
        std::optional<QString> stored; // none: refused
    };
    const Row rows[] = {
        {"two levels down", base(QStringLiteral("Backup/Archive/Papers")), QStringLiteral("Archive/Papers")},
        {"the root itself", base(QStringLiteral("Backup")), std::nullopt},
        {"another disk by letter case", base(QStringLiteral("backup/x")), std::nullopt},
        {"the home folder", home.path() + QStringLiteral("/x"), std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        safety().setMirrorDestOverrides({});
        notices.clear();
        chooser.folder = row.chosen;
        chooser.folderCalls.clear();
        finish(dialogs().chooseMirrorDestination(folder, {}));
        ASSERT_EQ(chooser.folderCalls.size(), 1);
        EXPECT_EQ(chooser.folderCalls.first().initial, base(QStringLiteral("Backup/")));
        if (row.stored) {
            EXPECT_EQ(safety().mirrorDestOverrides().value(folder), *row.stored);
            EXPECT_EQ(setting(settingsKey::mirrorDestOverrideJson),
                QStringLiteral("{\"%1\":\"%2\"}").arg(folder, *row.stored));
            EXPECT_TRUE(notices.isEmpty());
        } else {
            EXPECT_TRUE(safety().mirrorDestOverrides().isEmpty());
            EXPECT_EQ(notices, QStringList{refused});
        }
    }

    // A cancelled chooser changes nothing.
    chooser.folder.reset();
    finish(dialogs().chooseMirrorDestination(folder, {}));
    EXPECT_TRUE(safety().mirrorDestOverrides().isEmpty());
}

// Only the first backup volume counts: without one, or with it unmounted, the chooser
// does not open; on the system disk every folder is accepted without its first "/".
TEST_F(SettingsScreensTest, MirrorDestinationNeedsTheFirstBackupVolume)
{
    start();
    const QString folder = home.makeDir(QStringLiteral("Documents"));
    const QString connect = lookupAppLocalizations(QStringLiteral("en")).connectBackupDiskToChooseDestinationText();
    chooser.folder = base(QStringLiteral("Other/x"));

    finish(dialogs().chooseMirrorDestination(folder, {}));
    EXPECT_EQ(notices, QStringList{connect});
    addVolume(true, true); // ignored
    const qint64 first = addVolume(true);
    const qint64 second = addVolume(true);
    c().volumes().mountVolume(second, base(QStringLiteral("Other")));
    notices.clear();
    finish(dialogs().chooseMirrorDestination(folder, {}));
    EXPECT_EQ(notices, QStringList{connect});
    EXPECT_TRUE(chooser.folderCalls.isEmpty());

    c().volumes().mountVolume(first, home.path());
    chooser.folder = home.path() + QStringLiteral("/Docs");
    finish(dialogs().chooseMirrorDestination(folder, {}));
    ASSERT_EQ(chooser.folderCalls.size(), 1);
    EXPECT_EQ(chooser.folderCalls.first().initial, QStringLiteral("/"));
    EXPECT_EQ(safety().mirrorDestOverrides().value(folder), home.path().mid(1) + QStringLiteral("/Docs"));
}

// The dialog lists a new folder at once with its default destination, before its write
// ends; the map shows again after the close, also after a failing chooser.
TEST_F(SettingsScreensTest, MirrorDialogRowsAndTheMap)
{
    start();
    safety().setMirrorFolders({});
    launch(dialogs().showMirrorFoldersDialog());
    QDialog *dialog = nullptr;
    ASSERT_TRUE(spin([&] { return (dialog = openDialog(QStringLiteral("mirrorFoldersDialog"))) != nullptr; }));
    EXPECT_NE(child<QLabel>(dialog, QStringLiteral("noFolders")), nullptr);
    auto *interval = child<QComboBox>(dialog, QStringLiteral("interval"));
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->count(), 5);
    EXPECT_EQ(interval->itemData(2).toInt(), 3);
    EXPECT_TRUE(c().map().hideMapWebView());

    const QString docs = home.makeDir(QStringLiteral("Documents"));
    chooser.folder = docs;
    child(dialog, QStringLiteral("addFolder"))->click();
    ASSERT_TRUE(spin([&] { return child<QLabel>(dialog, QStringLiteral("destination")) != nullptr; }));
    EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("folderPath"))->text(), docs);
    EXPECT_EQ(child<QLabel>(dialog, QStringLiteral("destination"))->toolTip(), QStringLiteral("→ Documents"));

    ThrowingChooser throwing;
    setFolderChooser(&throwing);
    child(dialog, QStringLiteral("chooseDestination"))->click();
    spin([&] { return running == 1; });
    clock.advance(1000);
    setFolderChooser(&chooser);
    close(dialog);
    // A disk offer of this machine may still hold the map hidden for a moment.
    EXPECT_TRUE(spin([&] { return !c().map().hideMapWebView(); }));
    EXPECT_TRUE(spin([&] { return setting(settingsKey::mirrorFoldersJson) == QStringLiteral("[\"%1\"]").arg(docs); }));
}

// ---- Guide and the tour over the map ----

// The date of a time stamp as the store writes it, or nothing when it is no date.
TEST(FileIssueDate, IsoForms)
{
    struct Row {
        const char *ts;
        std::optional<QString> date;
    };
    const Row rows[] = {
        {"2024-03-05T14:02:11", QStringLiteral("05/03/2024")},
        {"2024-03-05T14:02:11.123456", QStringLiteral("05/03/2024")},
        {"2024-03-05T14:02:11.123Z", QStringLiteral("05/03/2024")},
        {"2024-03-05 14:02:11+01:00", QStringLiteral("05/03/2024")},
        {"2024-03-05", QStringLiteral("05/03/2024")},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-02-30T10:00:00", std::nullopt},
        {"2024-03-05T25:00:00", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.ts);
        EXPECT_EQ(fileIssueDate(QString::fromLatin1(row.ts)), row.date);
    }
}

class GuideTest : public SettingsScreensTest {
protected:
    QDialog *openGuideDialog()
    {
        commands = std::make_unique<HomeCommands>(c());
        launch(openGuide(c(), *commands));
        QDialog *dialog = nullptr;
        spin([&] { return (dialog = openDialog(QStringLiteral("guideDialog"))) != nullptr && running == 0; });
        return dialog;
    }
    QStringList texts(QDialog *dialog, const QString &name)
    {
        QStringList out;
        for (QLabel *label : dialog->findChildren<QLabel *>(name)) {
            if (label->isVisibleTo(dialog))
                out << label->text();
        }
        return out;
    }
    QList<QPushButton *> actions(QDialog *dialog)
    {
        QList<QPushButton *> out;
        for (QPushButton *b : dialog->findChildren<QPushButton *>(QStringLiteral("action"))) {
            if (b->isVisibleTo(dialog))
                out << b;
        }
        std::sort(out.begin(), out.end(), [](QPushButton *a, QPushButton *b) { return a->x() < b->x(); });
        return out;
    }
    QStringList actionTexts(QDialog *dialog)
    {
        dialog->layout()->activate();
        QStringList out;
        for (QPushButton *b : actions(dialog))
            out << b->text();
        return out;
    }
    std::unique_ptr<HomeCommands> commands;
    const AppLocalizations &en = lookupAppLocalizations(QStringLiteral("en"));
};

// No recorded issues: a green tick, no warnings, two actions; the map is hidden while
// the guide is open and shown after its close.
TEST_F(GuideTest, NoIssues)
{
    start();
    QDialog *dialog = openGuideDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(c().map().hideMapWebView());
    ASSERT_TRUE(
        spin([&] { return texts(dialog, QStringLiteral("warningsSubtitle")) == QStringList{en.noWarningsText()}; }));
    EXPECT_EQ(texts(dialog, QStringLiteral("warningsIcon")), QStringList{QStringLiteral("✔")});
    EXPECT_TRUE(dialog->findChildren<QWidget *>(QStringLiteral("fileIssueRow")).isEmpty());
    EXPECT_EQ(actionTexts(dialog), QStringList({en.regenerateAllThumbnailsText(), en.closeText()}));
    actions(dialog).last()->click();
    ASSERT_TRUE(spin([&] { return openDialog(QStringLiteral("guideDialog")) == nullptr; }));
    EXPECT_TRUE(spin([&] { return !c().map().hideMapWebView(); }));
}

// Three issues: their rows, the count, "ignore all" first; the buttons act with a
// fingerprint only and reload the list; "ignore all" empties it.
TEST_F(GuideTest, IssueRowsAndTheirActions)
{
    guide.issues = {{QStringLiteral("h1"), QStringLiteral("a.jpg"), QStringLiteral("hashMismatch"),
                        QStringLiteral("2024-03-05T14:02:11.123456"), QString()},
        {QStringLiteral("h2"), QStringLiteral("b.jpg"), QStringLiteral("pregenFail"), QString(), QString()},
        {QString(), QString(), QStringLiteral("fileMissing"), QString(), QString()}};
    start();
    QDialog *dialog = openGuideDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(spin(
        [&] { return texts(dialog, QStringLiteral("warningsSubtitle")) == QStringList{en.filesWithIssuesText(3)}; }));
    EXPECT_EQ(texts(dialog, QStringLiteral("warningsIcon")), QStringList{QStringLiteral("⚠")});
    EXPECT_EQ(texts(dialog, QStringLiteral("issueName")),
        QStringList({QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("???")}));
    EXPECT_EQ(texts(dialog, QStringLiteral("issueSubtitle")),
        QStringList({en.invalidHashText() + QStringLiteral("  ·  05/03/2024"), en.thumbnailNotGeneratedText(),
            en.fileNotFoundOnDiskText()}));
    EXPECT_EQ(actionTexts(dialog), QStringList({en.ignoreAllText(), en.regenerateAllThumbnailsText(), en.closeText()}));

    auto rowButtons = [&](const QString &name) {
        QList<QPushButton *> out;
        for (QWidget *row : dialog->findChildren<QWidget *>(QStringLiteral("fileIssueRow"))) {
            if (row->isVisibleTo(dialog))
                out << row->findChild<QPushButton *>(name);
        }
        return out;
    };
    guide.calls.clear();
    rowButtons(QStringLiteral("requestIssue"))[0]->click();
    ASSERT_TRUE(spin([&] { return guide.calls.size() == 2; }));
    rowButtons(QStringLiteral("ignoreIssue"))[1]->click();
    ASSERT_TRUE(spin([&] { return guide.calls.size() == 4; }));
    rowButtons(QStringLiteral("requestIssue"))[2]->click();
    rowButtons(QStringLiteral("ignoreIssue"))[2]->click();
    clock.advance(1000);
    EXPECT_EQ(guide.calls,
        QStringList({QStringLiteral("reRequest h1"), QStringLiteral("load"), QStringLiteral("dismiss h2"),
            QStringLiteral("load")}));

    actions(dialog).first()->click();
    ASSERT_TRUE(
        spin([&] { return texts(dialog, QStringLiteral("warningsSubtitle")) == QStringList{en.noWarningsText()}; }));
    EXPECT_EQ(texts(dialog, QStringLiteral("warningsIcon")), QStringList{QStringLiteral("✔")});
    EXPECT_EQ(actionTexts(dialog).size(), 2);
}

// A list arriving after the close is dropped; regenerating closes the guide before the
// cache is cleared.
TEST_F(GuideTest, LateListAndRegenerate)
{
    start();
    guide.holdLoad = true;
    QDialog *dialog = openGuideDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(texts(dialog, QStringLiteral("warningsSubtitle")), QStringList{en.loadingText()});
    actions(dialog).last()->click();
    ASSERT_TRUE(spin([&] { return openDialog(QStringLiteral("guideDialog")) == nullptr; }));
    guide.holdLoad = false;
    ASSERT_TRUE(spin([&] { return guide.loadsEnded == 1; }));
    clock.advance(1000);
    EXPECT_EQ(openDialog(QStringLiteral("guideDialog")), nullptr);

    dialog = openGuideDialog();
    ASSERT_TRUE(
        spin([&] { return texts(dialog, QStringLiteral("warningsSubtitle")) == QStringList{en.noWarningsText()}; }));
    actions(dialog).first()->click();
    ASSERT_TRUE(spin([&] { return guide.calls.contains(QStringLiteral("clearThumbnailCache guideOpen=0")); }));
    EXPECT_TRUE(spin([&] { return !c().map().hideMapWebView(); }));
}

// Over the map: a shown panel leaves the screen at once, the tour comes at 300 ms, its
// close brings the panel back with one fresh load of the map page, the preference
// untouched; a hidden panel stays hidden with no load; a home screen gone meanwhile
// shows no tour.
TEST_F(GuideTest, TourOverTheMap)
{
    start();
    ASSERT_TRUE(spin([&] { return mapLoads > 0; }));
    clock.advance(1000);
    c().map().markMapInitialized();
    setSetting(settingsKey::prefShowMapPc, QStringLiteral("1"));
    c().map().setShowMapPanel(true);
    const int loadsBefore = mapLoads;

    launch(dialogs().showOverMap());
    EXPECT_FALSE(c().map().showMapPanel());
    clock.advance(299);
    EXPECT_EQ(openDialog(QStringLiteral("tourDialog")), nullptr);
    clock.advance(1);
    QDialog *tour = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (tour = openDialog(QStringLiteral("tourDialog"))) != nullptr; }));
    auto *featureTour = tour->findChild<FeatureTour *>();
    ASSERT_NE(featureTour, nullptr);
    EXPECT_EQ(featureTour->size(), QSize(900, 600));
    ASSERT_NE(featureTour->closeButton(), nullptr);
    featureTour->closeButton()->click();
    ASSERT_TRUE(spin([&] { return running == 0; }));
    EXPECT_TRUE(c().map().showMapPanel());
    EXPECT_EQ(mapLoads, loadsBefore + 1);
    EXPECT_EQ(setting(settingsKey::prefShowMapPc), QStringLiteral("1"));

    c().map().setShowMapPanel(false);
    launch(dialogs().showOverMap());
    clock.advance(300);
    ASSERT_TRUE(spinUntil([&] { return (tour = openDialog(QStringLiteral("tourDialog"))) != nullptr; }));
    tour->findChild<FeatureTour *>()->closeButton()->click();
    ASSERT_TRUE(spin([&] { return running == 0; }));
    EXPECT_FALSE(c().map().showMapPanel());
    EXPECT_EQ(mapLoads, loadsBefore + 1);

    c().map().setShowMapPanel(true);
    launch(dialogs().showOverMap());
    c().dispose();
    ASSERT_TRUE(spin([&] { return running == 0; }));
    EXPECT_EQ(openDialog(QStringLiteral("tourDialog")), nullptr);
}

} // namespace
} // namespace corvanta::testing

#include "settings_screens_test.moc"
