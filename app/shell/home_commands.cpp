#include "shell/home_commands.h"

#include "shell/tags_backup_commands.h"

namespace corvanta {
namespace {

template<typename T>
std::shared_ptr<T> orDefault(std::shared_ptr<T> commands)
{
    return commands ? std::move(commands) : std::make_shared<T>();
}

} // namespace

HomeCommands::HomeCommands(HomeController &home, HomeCommandSet set)
    : home(home)
{
    m_set.volumes = orDefault(std::move(set.volumes));
    m_set.safety = orDefault(std::move(set.safety));
    m_set.map = orDefault(std::move(set.map));
    m_set.search = orDefault(std::move(set.search));
    m_set.phone = orDefault(std::move(set.phone));
    m_set.dialogs = set.dialogs ? std::move(set.dialogs) : std::make_shared<TagsBackupCommands>(home);
}

HomeCommands::~HomeCommands() = default;

} // namespace corvanta
