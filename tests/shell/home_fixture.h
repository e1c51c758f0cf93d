#pragma once

#include <QApplication>

#include <optional>

#include "map/map_pin.h"
#include "shell/home_commands.h"
#include "shell/home_layout.h"
#include "shell/shell_fakes.h"

namespace corvanta::testing {

// Operations of other work recorded; the scan dialog answers as the test says.
class RecordingCommands final : public HomeCommands {
public:
    using HomeCommands::HomeCommands;

    std::optional<bool> scanAnswer;
    bool throwInDialog = false;
    QStringList calls;

    QCoro::Task<std::optional<bool>> showScanCountdownDialog() override
    {
        calls << QStringLiteral("scanDialog");
        if (throwInDialog)
            throw std::runtime_error("dialog failed");
        co_return scanAnswer;
    }
    QCoro::Task<> showVerifyDialog() override
    {
        calls << QStringLiteral("verify hidden=%1").arg(int(home.map().hideMapWebView));
        co_return;
    }
    void toggleShowOnlyUnsafe() override { calls << QStringLiteral("toggleShowOnlyUnsafe"); }
    void openSystemTrash() override { calls << QStringLiteral("openSystemTrash"); }
    void exportSearchResults() override { calls << QStringLiteral("exportSearchResults"); }
    QCoro::Task<> offerNewDisk() override
    {
        calls << QStringLiteral("offerNewDisk");
        co_return;
    }
};

// The flags of every scan, after the shell's fake has recorded it.
class FlagVolumes final : public VolumesPart {
public:
    FlagVolumes(HomeController &home, FakeVolumes::State &state, QList<ScanFlags> &flags)
        : VolumesPart(home)
        , inner(home, state)
        , seen(flags)
    {
    }
    QCoro::Task<> scanVolume(qint64 id, QString folder, ScanFlags flags) override
    {
        seen.append(flags);
        co_await inner.scanVolume(id, folder, flags);
    }
    FakeVolumes inner;
    QList<ScanFlags> &seen;
};

// A started controller over fakes with the home layout on top of it.
class HomeScreenTest : public ControllerTest {
protected:
    HomeController &makeStarted()
    {
        HomeParts parts;
        parts.volumes = [this](HomeController &h) { return std::make_unique<FlagVolumes>(h, volumesState, scanFlags); };
        HomeController &c = make(std::move(parts));
        c.start();
        commands = std::make_shared<RecordingCommands>(c);
        return c;
    }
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
        view.reset();
        ControllerTest::TearDown();
    }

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
