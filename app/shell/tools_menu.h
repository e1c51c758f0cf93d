#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "shell/home_icons.h"

namespace corvanta {

class AppLocalizations;
class HomeCommands;
class HomeController;

// One entry of the tools menu; an empty id is a separator line.
struct ToolsMenuEntry {
    QString id;
    HomeIcon icon = HomeIcon::Wrench;
    QString label;
    QColor iconColour;
    bool enabled = true;

    bool isSeparator() const { return id.isEmpty(); }
};

// The entries for the state at the moment the menu opens.
QList<ToolsMenuEntry> showToolsMenu(const HomeController &home, const AppLocalizations &texts);

// Runs the command of the chosen id; an unknown id does nothing. Completes when
// the command's own waiting ends; started commands run on.
QCoro::Task<> runToolsAction(HomeController &home, HomeCommands &commands, QString id);

// The scan of all volumes behind the "scan" entry.
QCoro::Task<> runScanCommand(HomeController &home, HomeCommands &commands);
// Today's warnings taken as seen.
QCoro::Task<> resetAlerts(HomeController &home);

} // namespace corvanta
