/*
 * Records what the home screen asks of its command interfaces, and sets up a started controller
 * with a layout for tests to drive. The recording command classes append text to one shared
 * CommandLog, owned by RecordingCommands and exposed through its reference members. Scan flags
 * take a separate path: FlagVolumes stores them in the fixture's list, then passes the scan on to
 * the shell's fake. A test calls makeStarted() first and layout() after it, since the layout is
 * built from the controller and the commands.
 */
#pragma once

#include <QApplication>

#include <optional>

#include "map/map_part.h"
#include "map/map_pin.h"
#include "shell/home_commands.h"
#include "shell/home_layout.h"
#include "shell/shell_fakes.h"

namespace corvanta::testing {

// Operations of other work recorded; the scan dialog answers as the test says.
struct CommandLog {
    QStringList calls;
    std::optional<bool> scanAnswer;
    bool throwInDialog = false;
    // Stays null until the RecordingCommands constructor body sets it; showVerifyDialog()
    // dereferences it, so that command needs a log with this filled in.
    HomeController *home = nullptr;
};

class RecordingVolumesCommands final : public VolumesCommands {
public:
    explicit RecordingVolumesCommands(CommandLog &log)
        : m_log(log)
    { }
    // The call is logged before the throw, so a failing dialog still appears in the list. As this
    // is a coroutine, the exception is held in the task and reaches the caller at co_await, not at
    // the call itself.
    QCoro::Task<std::optional<bool>> showScanCountdownDialog() override
    {
        m_log.calls << QStringLiteral("scanDialog");
        if (m_log.throwInDialog)
            throw std::runtime_error("dialog failed");
        co_return m_log.scanAnswer;
    }
    QCoro::Task<> offerNewDisk() override
    {
        m_log.calls << QStringLiteral("offerNewDisk");
        co_return;
    }

private:
    CommandLog &m_log;
};

class RecordingSafetyCommands final : public SafetyCommands {
public:
    explicit RecordingSafetyCommands(CommandLog &log)
        : m_log(log)
    { }
    QCoro::Task<> showVerifyDialog() override
    {
        // Captures the map's hidden flag at the moment of the call, giving "verify hidden=1" when
        // the web view is hidden and "verify hidden=0" otherwise.
        m_log.calls << QStringLiteral("verify hidden=%1").arg(int(m_log.home->map().hideMapWebView()));
        co_return;
    }
    void openSystemTrash() override { m_log.calls << QStringLiteral("openSystemTrash"); }

private:
    CommandLog &m_log;
};

class RecordingMapCommands final : public MapCommands {
public:
    explicit RecordingMapCommands(CommandLog &log)
        : m_log(log)
    { }
    void toggleShowOnlyUnsafe() override { m_log.calls << QStringLiteral("toggleShowOnlyUnsafe"); }

private:
    CommandLog &m_log;
};

class RecordingSearchCommands final : public SearchCommands {
public:
    explicit RecordingSearchCommands(CommandLog &log)
        : m_log(log)
    { }
    void exportSearchResults() override { m_log.calls << QStringLiteral("exportSearchResults"); }

private:
    CommandLog &m_log;
};

class RecordingPhoneCommands final : public PhoneCommands {
public:
    explicit RecordingPhoneCommands(CommandLog &log)
        : m_log(log)
    { }
    QCoro::Task<> startPairing() override
    {
        m_log.calls << QStringLiteral("startPairing");
        co_return;
    }

private:
    CommandLog &m_log;
};

// Built before the commands that write into it.
struct CommandLogHolder {
    CommandLog m_log;
};

// Every command the home screen hands over, recorded in one list.
class RecordingCommands final
    : private CommandLogHolder
    , public HomeCommands {
public:
    // Bases are built in declaration order, so m_log already exists when recordingSet() hands out
    // references to it. Those command objects keep the reference and must not be used after this
    // object is gone.
    explicit RecordingCommands(HomeController &home)
        : HomeCommands(home, recordingSet(m_log))
    {
        m_log.home = &home;
    }

    QStringList &calls = m_log.calls;
    std::optional<bool> &scanAnswer = m_log.scanAnswer;
    bool &throwInDialog = m_log.throwInDialog;

private:
    static HomeCommandSet recordingSet(CommandLog &log)
    {
        HomeCommandSet set;
        set.volumes = std::make_shared<RecordingVolumesCommands>(log);
        set.safety = std::make_shared<RecordingSafetyCommands>(log);
        set.map = std::make_shared<RecordingMapCommands>(log);
        set.search = std::make_shared<RecordingSearchCommands>(log);
        set.phone = std::make_shared<RecordingPhoneCommands>(log);
        return set;
    }
};

// The flags of every scan, after the shell's fake has recorded it.
class FlagVolumes : public VolumesPart {
public:
    FlagVolumes(VolumesHost &host, FakeVolumes::State &state, QList<ScanFlags> &flags)
        : VolumesPart(host)
        , inner(host, state)
        , seen(flags)
    { }
    QCoro::Task<> scanVolume(qint64 id, QString folder, ScanFlags flags) override
    {
        // Appended before the await, so a test can read the flags while the scan is still running.
        seen.append(flags);
        co_await inner.scanVolume(id, folder, flags);
    }
    FakeVolumes inner;
    QList<ScanFlags> &seen;
};

// Scripts the map page would run, recorded.
class ScriptRecordingMap final : public MapPart {
public:
    ScriptRecordingMap(MapHost &host, QStringList &scripts)
        : MapPart(host)
        , m_scripts(scripts)
    { }
    void runMapScript(const QString &script) override { m_scripts << script; }

private:
    QStringList &m_scripts;
};

// A started controller over fakes with the home layout on top of it.
class HomeScreenTest : public ControllerTest {
protected:
    HomeController &makeStarted()
    {
        HomeParts parts;
        parts.volumes = [this](VolumesHost &h) { return std::make_unique<FlagVolumes>(h, volumesState, scanFlags); };
        HomeController &c = make(std::move(parts));
        c.start();
        commands = std::make_shared<RecordingCommands>(c);
        return c;
    }
    // Built on the first call and reused afterwards. The connection makes a controller change call
    // sync(), which lets tests alter state and then check the view directly.
    HomeLayout &layout()
    {
        if (!view) {
            view = std::make_unique<HomeLayout>(*controller, commands);
            view->resize(1400, 900);
            QObject::connect(controller.get(), &HomeController::changed, view.get(), &HomeLayout::sync);
        }
        return *view;
    }
    void TearDown() override
    {
        // The view holds a reference to the controller, so it goes before the base fixture's
        // teardown.
        view.reset();
        ControllerTest::TearDown();
    }

    // The name doubles as the id, so pins that must be told apart need different names; the
    // position is the same for all of them.
    static MapPin pin(const QString &name, const QString &kind = QStringLiteral("photo"), bool safe = true)
    {
        MapPin p;
        p.id = name;
        p.name = name;
        p.mediaKind = kind;
        p.isSafe = safe;
        p.lat = 45;
        p.lng = 9;
        return p;
    }

    std::shared_ptr<RecordingCommands> commands;
    std::unique_ptr<HomeLayout> view;
    QList<ScanFlags> scanFlags;
};

} // namespace corvanta::testing
