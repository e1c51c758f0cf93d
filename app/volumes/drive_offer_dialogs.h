#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// Lets the offer close its own dialog (the known-disk offer's 5-s timer): the screens'
// side sets `close` while the dialog is open and clears it when it closes.
struct DriveOfferCloser {
    std::function<void()> close;
};

// One dialog of the drive offers; the screens' side draws it.
struct DriveOfferDialog {
    enum class Kind {
        NewDrive, // driveName, sizeGb
        MainArchiveInfo, // why the user picks a folder next
        MacDisk, // folderList, cloudProviders
        KnownDisk, // driveName, backupVolume, closer
    };
    Kind kind = Kind::NewDrive;
    QString driveName;
    QString sizeGb;
    QString folderList;
    QStringList cloudProviders;
    bool backupVolume = false;
    std::shared_ptr<DriveOfferCloser> closer;
};

enum class DriveOfferAnswer {
    Cancel,
    Ignore,
    SafetyCopy,
    MainArchive,
    Index,
    ImportFromHere,
    Skip,
    Browse,
    Scan,
    BackupOnly,
    ScanAndCopy,
    Options,
};

// None for a dialog closed without a button (Escape, the close button, the offer's
// own timer); each offer reads that as its own way out.
using DriveOfferPresenter
    = std::function<QCoro::Task<std::optional<DriveOfferAnswer>>(QObject *uiContext, DriveOfferDialog dialog)>;

// Set by the screens' side when it loads (tests set their own); without one every
// dialog answers none. Answers the presenter it replaces.
DriveOfferPresenter setDriveOfferPresenter(DriveOfferPresenter presenter);
QCoro::Task<std::optional<DriveOfferAnswer>> presentDriveOffer(QObject *uiContext, DriveOfferDialog dialog);

} // namespace corvanta
