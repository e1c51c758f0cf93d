#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// A question of the folder indexing and of the start-up folder offers; the screens'
// side draws it with the texts of the screen's language.
struct VolumeDialog {
    enum class Kind {
        IndexFolderIntro, // why a folder is chosen
        FolderAlreadyIndexed, // folder, volumeName: rescan it?
        NameVolume, // folder, volumeName as the name field's starting text
        CloudFolders, // folderList
        MediaFolders, // folderList
    };
    Kind kind = Kind::IndexFolderIntro;
    QString folder;
    QString volumeName;
    QString folderList;
};

// The answer: none for no, and for a dialog closed without an answer (Escape, the
// close button, a click outside); yes as a text, the name field's for NameVolume.
using VolumeDialogPresenter
    = std::function<QCoro::Task<std::optional<QString>>(QObject *uiContext, VolumeDialog dialog)>;

// Set by the screens' side when it loads (tests set their own); without one every
// dialog answers none.
void setVolumeDialogPresenter(VolumeDialogPresenter presenter);
QCoro::Task<std::optional<QString>> presentVolumeDialog(QObject *uiContext, VolumeDialog dialog);

} // namespace corvanta
