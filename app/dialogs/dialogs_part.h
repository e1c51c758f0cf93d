#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "safety/file_issues.h"

class QObject;

namespace corvanta {

class DialogsHost;

// The end-user agreement dialog over the window: true when accepted, none when it
// went away unanswered. onDecline runs on each press of the decline button, which
// leaves the dialog open. Set by the screens when the library loads; tests replace it.
using AgreementPresenter
    = std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext, std::function<void()> onDecline)>;
// Returns the presenter it replaces.
AgreementPresenter setAgreementPresenter(AgreementPresenter presenter);

class DialogsPart;

// The screens of the dialogs work, registered by the widgets when the library loads;
// tests replace them. An empty entry shows nothing.
struct DialogsScreens {
    // The settings dialog over the window, until it closes.
    std::function<QCoro::Task<>(QObject *uiContext, DialogsPart &part)> settings;
    // The language menu: the chosen code ("" follows the system), none when dismissed.
    std::function<QCoro::Task<std::optional<QString>>(QObject *uiContext, QString current)> languageMenu;
    // The mirror folders dialog, until it closes.
    std::function<QCoro::Task<>(QObject *uiContext, DialogsPart &part)> mirrorFolders;
    // Opens the guide without waiting; `closed` runs once it has closed.
    std::function<void(QObject *uiContext, DialogsPart &part, std::function<void()> closed)> guide;
    // The feature tour over the map, until its close.
    std::function<QCoro::Task<>(QObject *uiContext)> tourOverMap;
};
DialogsScreens &dialogsScreens();

// The dialogs the shell opens that belong to the dialogs work.
class DialogsPart {
    Q_DISABLE_COPY_MOVE(DialogsPart)
public:
    explicit DialogsPart(DialogsHost &host);
    virtual ~DialogsPart();

    // The end-user agreement: true once accepted; declining only closes the
    // window and keeps the dialog open. Answers false while no dialog can be shown.
    virtual QCoro::Task<bool> endUserAgreement();

    // ---- Settings ----
    // Reads `backup_warn_days` afresh, hides the map, shows the dialog until it closes.
    QCoro::Task<> showSettingsDialog();
    // The host's login item; a missing channel, a null answer or an error read false.
    // The answer comes on a later turn of the event loop, as the host's would.
    QCoro::Task<bool> readLoginItemState();
    // Asks the host to switch the login item; an error only goes to the log.
    QCoro::Task<> setLoginItem(bool enabled);
    int backupWarnDays() const;
    // Stores the days moved by delta, shows them, then recounts the warnings.
    QCoro::Task<> changeBackupWarnDays(int delta);
    // The stored `ui_locale`; "" when absent.
    QCoro::Task<QString> readUiLocale();
    // The language menu; a choice is stored, then applied.
    QCoro::Task<> chooseUiLanguage();
    QString logFilePath() const;
    QCoro::Task<> showLogViewer();
    QCoro::Task<> openLogFolder();
    DialogsHost &dialogsHost() { return host; }

    // ---- Mirror folders ----
    // Each control changes the safety part's field first, calls `changed` (the dialog
    // redraws), then writes the setting.
    QCoro::Task<> showMirrorFoldersDialog();
    QCoro::Task<> addMirrorFolder(std::function<void()> changed);
    QCoro::Task<> removeMirrorFolder(int index, std::function<void()> changed);
    QCoro::Task<> setMirrorRawFolder(QString folder, bool ticked, std::function<void()> changed);
    QCoro::Task<> setMirrorMinIntervalDays(int days, std::function<void()> changed);
    QCoro::Task<> chooseMirrorDestination(QString folder, std::function<void()> changed);
    // The backup disk's root with its final "/": the first backup volume that is not
    // ignored, when mounted; none otherwise.
    QCoro::Task<std::optional<QString>> mirrorBackupRoot();

    // ---- Guide ----
    // Opens the guide and returns once it is open; its close shows the map again.
    QCoro::Task<> showGuideDialog();
    // The feature tour over the map: the map panel leaves the screen for it (the stored
    // preference untouched) and the map page loads afresh afterwards.
    QCoro::Task<> showOverMap();
    // The recorded warnings, in the store's order, and their actions: the safety part's,
    // here so that tests can record them.
    virtual QCoro::Task<QList<FileIssue>> loadFileIssues();
    virtual QCoro::Task<> clearFileIssues();
    virtual QCoro::Task<> dismissFileIssue(QString hash);
    virtual QCoro::Task<> reRequestFromIssue(QString hash);
    // Empties the thumbnail cache, so every thumbnail is made again.
    virtual QCoro::Task<> clearThumbnailCache();

protected:
    DialogsHost &host;
};

} // namespace corvanta
