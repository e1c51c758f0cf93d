#pragma once

class QMainWindow;

namespace corvanta {

class AppChannel;
class FolderChooser;
class Notifier;
class TrayPresence;
class WindowControl;

// What the host hands to App's entry: its window and the stand-ins of the
// platform plug-ins. All of them live until the event loop has ended.
struct HostServices {
    QMainWindow *window = nullptr;
    WindowControl *windowControl = nullptr;
    AppChannel *channel = nullptr;
    TrayPresence *tray = nullptr;
    Notifier *notifier = nullptr;
    FolderChooser *folderChooser = nullptr;
};

// The services App was started with (empty before the entry ran).
const HostServices &hostServices();
void setHostServices(const HostServices &services);

} // namespace corvanta
