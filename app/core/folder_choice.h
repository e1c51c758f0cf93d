#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class FolderChooser;

// The chooser every folder question goes through; the program's entry registers the
// real one, tests a fake. nullptr unregisters.
void setFolderChooser(FolderChooser *chooser);
FolderChooser *registeredFolderChooser();

// Asks for exactly one existing folder (new folders may be made inside the chooser),
// starting in `initialDirectory` and with `confirmButtonText` on the accept button;
// absent means the platform's default. The absolute path of the choice, or none when
// the user cancels or no chooser is registered: callers then change nothing.
QCoro::Task<std::optional<QString>> chooseFolder(
    std::optional<QString> initialDirectory = std::nullopt, std::optional<QString> confirmButtonText = std::nullopt);

} // namespace corvanta
