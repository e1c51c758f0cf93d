#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// One destination offered by the volume chooser.
struct ImportVolumeOption {
    qint64 volumeId = 0;
    QString label;
    QString scanFrom;
};

// The open progress dialog, as the import run holds it.
class ImportProgressHandle {
public:
    virtual ~ImportProgressHandle() = default;
    virtual void setText(const QString &text) = 0;
    virtual bool isOpen() const = 0;
    // Closes it without cancelling the run.
    virtual void close() = 0;
};

// The first-run disk dialog, as the phone part holds it.
class WelcomeDialogHandle {
public:
    virtual ~WelcomeDialogHandle() = default;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

// The first-run dialog's two buttons.
struct WelcomeDialogActions {
    std::function<void()> openFolder; // the dialog stays open
    std::function<void()> ready;
};

// The dialogs of the cable import and of the first-run and cable-copy help. The screens
// set them when the library loads; tests replace them. An empty entry shows nothing:
// the intro and the chooser then answer none, the progress and welcome dialogs null.
struct CableImportScreens {
    // The explanation before the folder chooser: true to go on; none when dismissed.
    std::function<QCoro::Task<std::optional<bool>>(QObject *uiContext)> intro;
    // No library volume to import into; completes when it has closed.
    std::function<QCoro::Task<>(QObject *uiContext)> noArchive;
    // The chosen volume's id, none when dismissed.
    std::function<QCoro::Task<std::optional<qint64>>(QObject *uiContext, QList<ImportVolumeOption> options)>
        chooseVolume;
    // Opens the progress dialog without waiting; Cancel calls onCancel and closes it.
    std::function<std::shared_ptr<ImportProgressHandle>(
        QObject *uiContext, QString text, std::function<void()> onCancel)>
        progress;
    // Opens the first-run disk dialog over the main window without waiting.
    std::function<std::shared_ptr<WelcomeDialogHandle>(QObject *uiContext, WelcomeDialogActions actions)> welcome;
    // The cable-copy instructions; completes when closed.
    std::function<QCoro::Task<>(QObject *uiContext, QString title, QString body)> copyInstructions;
};

// Returns the set it replaces.
CableImportScreens setCableImportScreens(CableImportScreens screens);
const CableImportScreens &cableImportScreens();

} // namespace corvanta
