/*
 * Gives the home screen one working command set per subsystem. A set supplied by the caller is
 * kept, and each gap is filled with a default bound to the same controller. The shell's subclasses
 * override just the commands that need the controller, and hand them to its parts or to free
 * functions; everything else stays with the base class. The controller is held by reference, so it
 * must outlive the commands, and its parts must exist before they are built.
 */
#include "shell/home_commands.h"

#include "core/detached.h"
#include "dialogs/dialogs_part.h"
#include "dialogs/scan_countdown.h"
#include "map/map_part.h"
#include "search/duplicate_finder.h"
#include "search/search_part_commands.h"
#include "shell/browser_actions.h"
#include "shell/catalogue_backup.h"
#include "shell/file_actions.h"
#include "shell/home_controller.h"
#include "shell/tags_backup_commands.h"
#include "shell/volume_actions.h"

namespace corvanta {
namespace {

// The tags and catalogue backup entries, and the log export, which is the shell's own.
class ShellDialogsCommands final : public TagsBackupCommands {
public:
    explicit ShellDialogsCommands(HomeController &home)
        : TagsBackupCommands(home)
        , m_home(home)
    { }
    QCoro::Task<std::optional<QString>> showDatabaseBackupChooser() override
    {
        // The namespace is needed: an unqualified call would find this member first, which takes
        // no argument, and would not compile.
        return corvanta::showDatabaseBackupChooser(m_home);
    }
    QCoro::Task<> exportDatabase() override { return corvanta::exportDatabase(m_home); }
    QCoro::Task<> importDatabase() override { return corvanta::importDatabase(m_home); }
    QCoro::Task<> exportLog() override { return m_home.exportLog(); }
    QCoro::Task<> showSettingsDialog() override { return m_home.dialogs().showSettingsDialog(); }
    QCoro::Task<> showGuideDialog() override { return m_home.dialogs().showGuideDialog(); }

private:
    HomeController &m_home;
};

// The scan question and the backup-disk set-up, which the shell runs on its controller.
class ShellVolumesCommands final : public VolumesCommands {
public:
    // The base receives the part's address at construction, so the controller must already have
    // its volumes part and keep it in place.
    explicit ShellVolumesCommands(HomeController &home)
        : VolumesCommands(&home.volumes())
        , m_home(home)
    { }
    QCoro::Task<std::optional<bool>> showScanCountdownDialog() override
    {
        // The UI context is read at the time of the call, so the dialog gets the one current then,
        // not the one from construction.
        return buildScanCountdownDialog(m_home.uiContext());
    }
    QCoro::Task<> offerNewDisk() override { return corvanta::offerNewDisk(m_home); }
    QCoro::Task<> refreshAll() override { return m_home.refreshAll(); }

private:
    HomeController &m_home;
};

// The map's commands, with the location browser's opening and closing.
class ShellMapCommands final : public MapCommands {
public:
    explicit ShellMapCommands(HomeController &home)
        : MapCommands(home.map())
        , m_home(home)
    { }
    void focusMapWebView() override { corvanta::focusMapWebView(m_home); }
    // The browser runs as a coroutine but this command returns nothing to await, so it is detached
    // and the caller goes on without waiting for the browser to finish.
    void showLocationBrowser() override { runDetached(corvanta::showLocationBrowser(m_home)); }

private:
    HomeController &m_home;
};

// The safety commands, with the tools menu's duplicate finder.
class ShellSafetyCommands final : public SafetyCommands {
public:
    explicit ShellSafetyCommands(HomeController &home)
        : SafetyCommands(&home.safety())
        , m_home(home)
    { }
    // The finder is looked up on each call; nothing of it is held here.
    QCoro::Task<> findDuplicates() override { return m_home.duplicates().findDuplicates(); }
    QCoro::Task<> showMirrorFoldersDialog() override { return m_home.dialogs().showMirrorFoldersDialog(); }

private:
    HomeController &m_home;
};

} // namespace

// Every entry is non-null afterwards, which the accessors rely on when they dereference without a
// check. A set with only the map filled in keeps that map and gets the five other defaults. The
// set is taken by value so its pointers can be moved out.
HomeCommands::HomeCommands(HomeController &home, HomeCommandSet set)
    : home(home)
{
    m_set.volumes = set.volumes ? std::move(set.volumes) : std::make_shared<ShellVolumesCommands>(home);
    m_set.safety = set.safety ? std::move(set.safety) : std::make_shared<ShellSafetyCommands>(home);
    // The thumbnail commands act on the controller's map.
    m_set.map = set.map ? std::move(set.map) : std::make_shared<ShellMapCommands>(home);
    // The search field's commands are the search part's own.
    m_set.search = set.search ? std::move(set.search) : std::make_shared<SearchPartCommands>(home.search());
    // Phone needs no shell subclass: its base commands work directly on the controller's phone
    // part.
    m_set.phone = set.phone ? std::move(set.phone) : std::make_shared<PhoneCommands>(&home.phone());
    m_set.dialogs = set.dialogs ? std::move(set.dialogs) : std::make_shared<ShellDialogsCommands>(home);
}

HomeCommands::~HomeCommands() = default;

void HomeCommands::clearFileSelection()
{
    // Qualified for the same reason as the backup commands above: the member's own name would hide
    // the free function.
    corvanta::clearFileSelection(home);
}

} // namespace corvanta
