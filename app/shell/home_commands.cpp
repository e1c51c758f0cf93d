#include "shell/home_commands.h"

#include "shell/home_controller.h"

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
    m_set.safety = set.safety ? std::move(set.safety) : std::make_shared<SafetyCommands>(&home.safety());
    m_set.map = orDefault(std::move(set.map));
    m_set.search = orDefault(std::move(set.search));
    m_set.phone = orDefault(std::move(set.phone));
    m_set.dialogs = orDefault(std::move(set.dialogs));
}

HomeCommands::~HomeCommands() = default;

} // namespace corvanta
