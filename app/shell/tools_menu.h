#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "shell/home_icons.h"

namespace corvanta {

class AppLocalizations;
class HomeCommands;
class HomeController;

// The commands of the tools menu.
enum class ToolsAction {
    Volumes,
    Scan,
    IndexFolder,
    Thumbnails,
    MirrorFolders,
    Duplicates,
    Integrity,
    ExportLog,
    Update,
    DatabaseBackup,
    TagsBackup,
    ResetAlerts,
    UsbCopy,
    ImportUsb,
    Pair,
};

// The id a command goes by ("scan", "pair", ...), and back; none for an unknown id.
QString toolsActionId(ToolsAction action);
std::optional<ToolsAction> toolsActionFromId(const QString &id);

// One entry of the tools menu; an entry without a command is a separator line.
struct ToolsMenuEntry {
    std::optional<ToolsAction> action;
    HomeIcon icon = HomeIcon::Wrench;
    QString label;
    QColor iconColour;
    bool enabled = true;

    bool isSeparator() const { return !action; }
    QString id() const { return action ? toolsActionId(*action) : QString(); }
};

// The entries for the state at the moment the menu opens.
QList<ToolsMenuEntry> showToolsMenu(const HomeController &home, const AppLocalizations &texts);

// Runs the chosen command. Completes when the command's own waiting ends; started
// commands run on.
QCoro::Task<> runToolsAction(HomeController &home, HomeCommands &commands, ToolsAction action);
// The same by id; an unknown id does nothing.
QCoro::Task<> runToolsAction(HomeController &home, HomeCommands &commands, QString id);

// The scan of all volumes behind the "scan" entry.
QCoro::Task<> runScanCommand(HomeController &home, HomeCommands &commands);
// Today's warnings taken as seen.
QCoro::Task<> resetAlerts(HomeController &home);

} // namespace corvanta
