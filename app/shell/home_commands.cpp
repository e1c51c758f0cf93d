#include "shell/home_commands.h"

#include <QDesktopServices>
#include <QUrl>

#include "shell/detached.h"
#include "shell/home_controller.h"

namespace corvanta {

HomeCommands::HomeCommands(HomeController &home)
    : home(home)
{
}

HomeCommands::~HomeCommands() = default;

void HomeCommands::onSearchTextChanged(const QString &text)
{
    home.search().onSearchTextChanged(text);
}

void HomeCommands::onSearchSubmitted(const QString &text)
{
    runDetached(home.search().onSearchSubmitted(text));
}

void HomeCommands::toggleExactSearch()
{
    home.search().toggleExactSearch();
}

void HomeCommands::onMediaTypeFilterChanged(std::optional<int> code)
{
    home.search().onMediaTypeFilterChanged(code);
}

void HomeCommands::openSystemTrash()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("trash:///")));
}

} // namespace corvanta
