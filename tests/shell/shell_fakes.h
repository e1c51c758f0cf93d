#pragma once

#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QStringList>

#include <functional>
#include <sqlite3.h>
#include <stdexcept>

#include <gtest/gtest.h>

#include "catalogue/sql_value.h"
#include "core/log_service.h"
#include "dialogs/dialogs_part.h"
#include "kit/desktop_fakes.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "phone/cable_import_screens.h"
#include "shell/home_controller.h"
#include "volumes/drive_offer_dialogs.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace corvanta::testing {

class FakePrompts final : public ShellPrompts {
public:
    std::optional<bool> fdaAnswer;
    int fdaAsked = 0;
    QStringList startupErrors;
    QList<bool> closesProgram;

    QCoro::Task<std::optional<bool>> askFullDiskAccess() override
    {
        ++fdaAsked;
        co_return fdaAnswer;
    }
    void showStartupError(const QString &reason, std::function<void()> onClosed) override
    {
        startupErrors << reason;
        closesProgram << bool(onClosed);
    }
};

// The catalogue in memory: statements recorded, settings kept, counts and
// volumes given by the test, migrations replaceable.
class FakeCatalogue final : public StartupCatalogue {
public:
    struct State {
        bool failOpen = false;
        bool failOpenUnwritable = false;
        bool opened = false;
        bool closed = false;
        bool orphanColumnExists = false;
        QList<LateStatement> statements;
        QMap<QString, QString> settings;
        qint64 files = 0;
        qint64 copies = 0;
        QList<StartupVolume> volumes;
        QList<MigrationStep> firstGroup;
        QList<MigrationStep> chain;
        QStringList migrationsRun;
    };

    FakeCatalogue(HomeController &home, State &state)
        : StartupCatalogue(home)
        , s(state)
    { }

    QCoro::Task<> open() override
    {
        if (s.failOpenUnwritable)
            throw CatalogueError(QStringLiteral("il catalogo o la sua cartella non sono scrivibili"), SQLITE_READONLY);
        if (s.failOpen)
            throw std::runtime_error("unable to open database file");
        s.opened = true;
        co_return;
    }
    bool isOpen() const override { return s.opened && !s.closed; }
    QString filePath() const override { return QStringLiteral("/home/ann/.local/share/Corvanta/corvanta.db"); }
    QCoro::Task<> runLateStatement(LateStatement statement) override
    {
        if (statement == LateStatement::OrphanBackupOnly && s.orphanColumnExists)
            throw std::runtime_error("duplicate column name: orphan_backup_only");
        s.statements << statement;
        if (statement == LateStatement::OrphanBackupOnly)
            s.orphanColumnExists = true;
        co_return;
    }
    QCoro::Task<qint64> count(const QString &sql) override
    {
        co_return sql.contains(QLatin1String("FROM files")) ? s.files : s.copies;
    }
    // A copy: QCoro moves from a non-const lvalue given to co_return.
    QCoro::Task<QList<StartupVolume>> allVolumes() override { co_return QList<StartupVolume>(s.volumes); }
    QCoro::Task<std::optional<QString>> getLocalSetting(const QString &key) override
    {
        if (!s.settings.contains(key))
            co_return std::nullopt;
        co_return s.settings.value(key);
    }
    QCoro::Task<> setLocalSetting(const QString &key, const QString &value) override
    {
        s.settings.insert(key, value);
        co_return;
    }
    QCoro::Task<> deleteLocalSetting(const QString &key) override
    {
        s.settings.remove(key);
        co_return;
    }
    QList<MigrationStep> firstMigrationGroup() override { return s.firstGroup; }
    QList<MigrationStep> migrationChain() override { return s.chain; }
    MigrationStep stripDriveLetters() override
    {
        return {QStringLiteral("migrateStripDriveLetters"), [this]() -> QCoro::Task<> {
                    s.migrationsRun << QStringLiteral("migrateStripDriveLetters");
                    co_return;
                }};
    }
    QCoro::Task<> close() override
    {
        s.closed = true;
        co_return;
    }

    State &s;
};

// Scans recorded; a scan can throw or run until it is asked to stop.
class FakeVolumes final : public VolumesPart {
public:
    struct State {
        int quickRefreshes = 0;
        QStringList scans; // "<id> <folder> force=<0|1> immediate=<0|1>"
        bool throwOnScan = false;
        bool scanUntilCancelled = false;
        bool initialiseCalled = false;
        bool drivesNeverReady = false;
    };

    FakeVolumes(VolumesHost &host, State &state)
        : VolumesPart(host)
        , s(state)
    { }

    QCoro::Task<> scanVolume(qint64 id, QString folder, ScanFlags flags) override
    {
        s.scans << QStringLiteral("%1 %2 force=%3 immediate=%4")
                       .arg(id)
                       .arg(folder)
                       .arg(int(flags.force))
                       .arg(int(flags.immediate));
        if (s.throwOnScan)
            throw std::runtime_error("disk read error");
        while (s.scanUntilCancelled && !scanCancelRequested())
            co_await sleepFor(100);
    }
    QCoro::Task<> quickRefresh() override
    {
        ++s.quickRefreshes;
        co_return;
    }
    QCoro::Task<> initialiseDrives() override
    {
        s.initialiseCalled = true;
        if (!s.drivesNeverReady)
            markDrivesInitialised();
        co_return;
    }

    State &s;
};

// A controller over fakes, with a manual clock and the log in a temporary home.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        services.windowControl = &window;
        services.tray = &tray;
        services.notifier = &notifier;
        // No real agreement dialog: a start without the flag goes on unanswered.
        m_agreement = setAgreementPresenter({});
        // No first-run disk dialog either, so a first run goes on as if it were confirmed;
        // tests of that dialog put one back.
        m_programScreens = cableImportScreens();
        CableImportScreens quiet = m_programScreens;
        quiet.welcome = {};
        setCableImportScreens(std::move(quiet));
        // The disk offers answer none at once: whether the machine's own disk has ids
        // must not decide what a controller test sees. Tests of those dialogs put them back.
        m_programDriveOffers = setDriveOfferPresenter(
            [](QObject *, DriveOfferDialog) -> QCoro::Task<std::optional<DriveOfferAnswer>> { co_return std::nullopt; });
    }
    void TearDown() override
    {
        // Let every suspended step run out, so no coroutine frame is left behind.
        if (controller) {
            controller->dispose();
            clock.advance(600'000);
            // What the controller started may still wait on a catalogue worker; the
            // tests close their catalogue next.
            EXPECT_TRUE(spinUntil(
                [this] {
                    clock.advance(1'000);
                    return !controller->startedWorkRunning();
                },
                30'000));
        }
        controller.reset();
        setAgreementPresenter(std::move(m_agreement));
        setCableImportScreens(m_programScreens);
        setDriveOfferPresenter(m_programDriveOffers);
        LogService::resetForTesting();
    }

    HomeController &make(HomeParts parts = {})
    {
        if (!parts.catalogue)
            parts.catalogue = [this](HomeController &h) { return std::make_unique<FakeCatalogue>(h, catalogueState); };
        if (!parts.volumes)
            parts.volumes = [this](VolumesHost &h) { return std::make_unique<FakeVolumes>(h, volumesState); };
        controller = std::make_unique<HomeController>(services, prompts, std::move(parts));
        // The media-folders offer looks at an empty root: what this machine's / holds must
        // not decide what a controller test sees.
        controller->volumes().setSystemRootForTesting(home.makeDir(QStringLiteral("system-root")));
        return *controller;
    }

    // The import and first-run dialogs the program registered (none without the screens).
    const CableImportScreens &programScreens() const { return m_programScreens; }
    const DriveOfferPresenter &programDriveOffers() const { return m_programDriveOffers; }

    // The log's messages without their time stamps (the header dropped).
    QStringList logMessages() const { return logMessagesIn(home.supportFolder()); }

    TempHome home;
    ManualClock clock;
    FakeWindow window;
    FakeTray tray;
    FakeNotifier notifier;
    std::shared_ptr<FakePrompts> prompts = std::make_shared<FakePrompts>();
    FakeCatalogue::State catalogueState;
    FakeVolumes::State volumesState;
    HostServices services;
    std::unique_ptr<HomeController> controller;

private:
    AgreementPresenter m_agreement;
    CableImportScreens m_programScreens;
    DriveOfferPresenter m_programDriveOffers;
};

} // namespace corvanta::testing
