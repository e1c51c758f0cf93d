#pragma once

#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "kit/manual_clock.h"
#include "kit/temp_home.h"
#include "platform/desktop_services.h"
#include "platform/window_control.h"
#include "shell/home_controller.h"
#include "shell/log_service.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace corvanta::testing {

// Window operations recorded; events delivered to the listeners on demand.
class FakeWindow final : public WindowControl {
public:
    QStringList calls;
    QList<WindowListener *> listeners;
    bool preventClose = false;
    bool destroyed = false;
    bool visible = false;

    QCoro::Task<> initialise() override { co_return; }
    QCoro::Task<> waitUntilReadyToShow() override { co_return; }
    bool isFullScreen() const override { return false; }
    bool isMaximized() const override { return false; }
    bool isMinimized() const override { return false; }
    bool isVisible() const override { return visible; }
    void setFullScreen(bool) override {}
    void unmaximize() override {}
    void restore() override { calls << "restore"; }
    void setSize(int, int) override {}
    void setMinimumSize(int, int) override {}
    void setSkipTaskbar(bool) override {}
    void setTitle(const QString &title) override { calls << "title " + title; }
    void show() override { calls << "show"; visible = true; }
    void hide() override { calls << "hide"; visible = false; }
    void focus() override { calls << "focus"; }
    void close() override
    {
        calls << "close";
        if (preventClose)
            emitEvent(WindowEvent::Close);
    }
    void destroy() override
    {
        calls << "destroy";
        destroyed = true;
        visible = false;
    }
    void setPreventClose(bool prevent) override { preventClose = prevent; }
    void addListener(WindowListener *l) override
    {
        if (!listeners.contains(l))
            listeners << l;
    }
    void removeListener(WindowListener *l) override { listeners.removeAll(l); }

    void emitEvent(WindowEvent event)
    {
        const auto copy = listeners;
        for (WindowListener *l : copy)
            l->onWindowEvent(event);
    }
};

class FakeTray final : public TrayPresence {
public:
    bool available = true;
    QList<TrayMenuItem> items;
    std::function<void(const QString &)> onChosen;
    std::function<void()> onPrimaryClick;
    QString toolTip;
    bool shown = false;
    bool removed = false;

    bool isAvailable() const override { return available; }
    void setIcon(const QIcon &) override {}
    void setToolTip(const QString &text) override { toolTip = text; }
    void setMenu(const QList<TrayMenuItem> &menu, std::function<void(const QString &)> chosen) override
    {
        items = menu;
        onChosen = std::move(chosen);
    }
    void show() override { shown = true; }
    void remove() override { removed = true; }
    void setActivationHandler(std::function<void()> handler) override { onPrimaryClick = std::move(handler); }
};

class FakeNotifier final : public Notifier {
public:
    QList<QPair<QString, QString>> shown;
    void notify(const QString &title, const QString &body) override { shown.append({title, body}); }
};

class FakePrompts final : public ShellPrompts {
public:
    std::optional<bool> fdaAnswer;
    int fdaAsked = 0;
    QStringList startupErrors;

    QCoro::Task<std::optional<bool>> askFullDiskAccess() override
    {
        ++fdaAsked;
        co_return fdaAnswer;
    }
    void showStartupError(const QString &reason) override { startupErrors << reason; }
};

// The catalogue in memory: statements recorded, settings kept, counts and
// volumes given by the test, migrations replaceable.
class FakeCatalogue final : public StartupCatalogue {
public:
    struct State {
        bool failOpen = false;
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
    {
    }

    QCoro::Task<> open() override
    {
        if (s.failOpen)
            throw std::runtime_error("unable to open database file");
        s.opened = true;
        co_return;
    }
    bool isOpen() const override { return s.opened && !s.closed; }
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

    FakeVolumes(HomeController &home, State &state)
        : VolumesPart(home)
        , s(state)
    {
    }

    QCoro::Task<> scanVolume(qint64 id, QString folder, ScanFlags flags) override
    {
        s.scans << QStringLiteral("%1 %2 force=%3 immediate=%4").arg(id).arg(folder).arg(int(flags.force)).arg(int(flags.immediate));
        if (s.throwOnScan)
            throw std::runtime_error("disk read error");
        while (s.scanUntilCancelled && !scanCancelRequested)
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
        drivesInitialised = !s.drivesNeverReady;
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
    }
    void TearDown() override
    {
        // Let every suspended step run out, so no coroutine frame is left behind.
        if (controller) {
            controller->dispose();
            clock.advance(600'000);
        }
        controller.reset();
        LogService::resetForTesting();
    }

    HomeController &make(HomeParts parts = {})
    {
        if (!parts.catalogue)
            parts.catalogue = [this](HomeController &h) { return std::make_unique<FakeCatalogue>(h, catalogueState); };
        if (!parts.volumes)
            parts.volumes = [this](HomeController &h) { return std::make_unique<FakeVolumes>(h, volumesState); };
        controller = std::make_unique<HomeController>(services, prompts, std::move(parts));
        return *controller;
    }

    // The log's messages without their time stamps (the header dropped).
    QStringList logMessages() const
    {
        QFile file(home.supportFolder() + QStringLiteral("/corvanta.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList out;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.startsWith(QLatin1String("===")))
                out << line.mid(21);
        }
        return out;
    }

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
};

} // namespace corvanta::testing
