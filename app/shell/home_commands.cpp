#include "shell/home_commands.h"

#include "map/map_part.h"
#include "search/search_part_commands.h"
#include "shell/file_actions.h"
#include "shell/home_controller.h"
#include "shell/tags_backup_commands.h"

namespace corvanta {
namespace {

template<typename T>
std::shared_ptr<T> orDefault(std::shared_ptr<T> commands)
{
    return commands ? std::move(commands) : std::make_shared<T>();
}

// The tags backup entries, and the log export, which is the shell's own.
class ShellDialogsCommands final : public TagsBackupCommands {
public:
    explicit ShellDialogsCommands(HomeController &home)
        : TagsBackupCommands(home)
        , m_home(home)
    {
    }
    QCoro::Task<> exportLog() override { return m_home.exportLog(); }

private:
    HomeController &m_home;
};

} // namespace

HomeCommands::HomeCommands(HomeController &home, HomeCommandSet set)
    : home(home)
{
    m_set.volumes = set.volumes ? std::move(set.volumes) : std::make_shared<VolumesCommands>(&home.volumes());
    m_set.safety = set.safety ? std::move(set.safety) : std::make_shared<SafetyCommands>(&home.safety());
    // The thumbnail commands act on the controller's map.
    m_set.map = set.map ? std::move(set.map) : std::make_shared<MapCommands>(home.map());
    // The search field's commands are the search part's own.
    m_set.search = set.search ? std::move(set.search) : std::make_shared<SearchPartCommands>(home.search());
    m_set.phone = orDefault(std::move(set.phone));
    m_set.dialogs = set.dialogs ? std::move(set.dialogs) : std::make_shared<ShellDialogsCommands>(home);
}

HomeCommands::~HomeCommands() = default;

void HomeCommands::clearFileSelection()
{
    corvanta::clearFileSelection(home);
}

} // namespace corvanta
