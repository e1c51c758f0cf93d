// The cable import's dialogs, the first-run disk dialog and the cable-copy help (screens side).
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/icon_glyphs.h"
#include "dialogs/dialog_routines.h"
#include "phone/cable_import_screens.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {

namespace {

constexpr int kProgressWidth = 400;
constexpr int kProgressTextPixels = 13;
constexpr int kWelcomeWidth = 480;
constexpr int kStepIconPixels = 36;
constexpr int kStepCaptionPixels = 12;
constexpr int kStepSpacing = 6;

// A dialog that Escape, the close button and reject() leave open: only done() closes it.
class FixedDialog final : public QDialog {
public:
    explicit FixedDialog(QWidget *parent)
        : QDialog(parent)
    {
        setDismissible(*this, false);
    }
    void reject() override { }
};

QWidget *windowOf(QObject *uiContext)
{
    QWidget *widget = qobject_cast<QWidget *>(uiContext);
    return widget ? widget->window() : nullptr;
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A wrapped text of a fixed width as tall as its lines: a layout of fixed size sizes a
// wrapped label by its unwrapped hint, which cut and overlapped these texts.
void fitWrapped(QLabel *label, int width)
{
    label->ensurePolished();
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
}

QPushButton *button(const QString &text, const char *name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
}

QDialog *newDialog(QObject *uiContext, const char *name, const QString &title)
{
    auto *dialog = new QDialog(windowOf(uiContext));
    dialog->setObjectName(QLatin1String(name));
    dialog->setWindowTitle(title);
    return dialog;
}

QCoro::Task<std::optional<bool>> showIntro(QObject *uiContext)
{
    const AppLocalizations &t = currentTexts();
    QDialog *dialog = newDialog(uiContext, "importIntroDialog", t.importFromUsbText());
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(plainLabel(t.usbImportExplanationText(), dialog));
    auto *row = new QHBoxLayout;
    row->addStretch();
    QPushButton *cancel = button(t.cancelText(), "cancel", dialog);
    QPushButton *choose = button(t.chooseFolderArrowText(), "chooseFolder", dialog);
    choose->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(choose);
    column->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { closeDialogFalse(*dialog); });
    QObject::connect(choose, &QPushButton::clicked, dialog, [dialog] { closeDialogTrue(*dialog); });
    return showDialog<bool>(dialog);
}

QCoro::Task<> showNoArchive(QObject *uiContext)
{
    const AppLocalizations &t = currentTexts();
    QDialog *dialog = newDialog(uiContext, "noArchiveDialog", t.noArchiveConfiguredText());
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(plainLabel(t.noArchiveVolumeRegisteredText(), dialog));
    QPushButton *ok = button(QStringLiteral("OK"), "ok", dialog);
    column->addWidget(ok, 0, Qt::AlignRight);
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
}

QCoro::Task<std::optional<qint64>> chooseVolume(QObject *uiContext, QList<ImportVolumeOption> options)
{
    const AppLocalizations &t = currentTexts();
    QDialog *dialog = newDialog(uiContext, "importVolumeChooser", t.chooseDestinationVolumeText());
    auto *column = new QVBoxLayout(dialog);
    for (const ImportVolumeOption &option : options) {
        // A button's text is never read as markup, so a label cannot inject any.
        QPushButton *row = button(iconGlyph(HomeIcon::Disk) + QLatin1Char(' ') + option.label + QStringLiteral("  (")
                + option.scanFrom + QLatin1Char(')'),
            "volumeOption", dialog);
        row->setFlat(true);
        row->setStyleSheet(QStringLiteral("text-align: left;"));
        column->addWidget(row);
        const qint64 id = option.volumeId;
        QObject::connect(row, &QPushButton::clicked, dialog, [dialog, id] { closeDialogWith(*dialog, id); });
    }
    return showDialog<qint64>(dialog);
}

class ProgressHandle final : public ImportProgressHandle {
public:
    ProgressHandle(QDialog *dialog, QLabel *text)
        : m_dialog(dialog)
        , m_text(text)
    { }
    void setText(const QString &text) override
    {
        if (m_text)
            m_text->setText(text);
    }
    bool isOpen() const override { return m_dialog && m_dialog->isVisible(); }
    void close() override
    {
        if (m_dialog)
            closeDialog(*m_dialog);
    }

private:
    QPointer<QDialog> m_dialog;
    QPointer<QLabel> m_text;
};

std::shared_ptr<ImportProgressHandle> showProgress(QObject *uiContext, QString text, std::function<void()> onCancel)
{
    const AppLocalizations &t = currentTexts();
    auto *dialog = new FixedDialog(windowOf(uiContext));
    dialog->setObjectName(QStringLiteral("importProgressDialog"));
    dialog->setWindowTitle(t.importInProgressText());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFixedWidth(kProgressWidth);
    auto *column = new QVBoxLayout(dialog);
    QLabel *line = plainLabel(text, dialog);
    line->setObjectName(QStringLiteral("progressText"));
    QFont small = line->font();
    small.setPixelSize(kProgressTextPixels);
    line->setFont(small);
    column->addWidget(line);
    QPushButton *cancel = button(t.cancelText(), "cancel", dialog);
    column->addWidget(cancel, 0, Qt::AlignRight);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog, onCancel = std::move(onCancel)] {
        if (onCancel)
            onCancel();
        closeDialog(*dialog);
    });
    dialog->open();
    return std::make_shared<ProgressHandle>(dialog, line);
}

class WelcomeHandle final : public WelcomeDialogHandle {
public:
    explicit WelcomeHandle(QDialog *dialog)
        : m_dialog(dialog)
    { }
    bool isOpen() const override { return m_dialog && m_dialog->isVisible(); }
    void close() override
    {
        if (isOpen())
            closeDialog(*m_dialog);
    }

private:
    QPointer<QDialog> m_dialog;
};

QWidget *step(const QString &glyph, const QString &colour, const QString &caption, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setSpacing(kStepSpacing);
    column->setContentsMargins(0, 0, 0, 0);
    QLabel *icon = plainLabel(glyph, box);
    icon->setAlignment(Qt::AlignHCenter);
    QFont large = icon->font();
    large.setPixelSize(kStepIconPixels);
    icon->setFont(large);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    QLabel *text = plainLabel(caption, box);
    text->setAlignment(Qt::AlignHCenter);
    QFont small = text->font();
    small.setPixelSize(kStepCaptionPixels);
    text->setFont(small);
    column->addWidget(icon);
    column->addWidget(text);
    return box;
}

QLabel *arrow(QWidget *parent)
{
    QLabel *label = plainLabel(QStringLiteral("\u2192"), parent);
    label->setStyleSheet(QStringLiteral("color: grey;"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

std::shared_ptr<WelcomeDialogHandle> showWelcome(QObject *uiContext, WelcomeDialogActions actions)
{
    const AppLocalizations &t = currentTexts();
    auto *dialog = new FixedDialog(windowOf(uiContext));
    dialog->setObjectName(QStringLiteral("diskSetupDialog"));
    dialog->setWindowTitle(t.chooseDisksFirstText());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // No close button: only the ready button ends it.
    Qt::WindowFlags flags = dialog->windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    flags.setFlag(Qt::WindowCloseButtonHint, false);
    dialog->setWindowFlags(flags);
    auto *column = new QVBoxLayout(dialog);
    // Wrapped texts of a fixed width and a dialog that takes its layout's size: each text
    // gets the height it needs (none overlaps the next) and the buttons their whole labels.
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto *steps = new QHBoxLayout;
    steps->addWidget(step(QStringLiteral("\U0001F4F1"), QStringLiteral("lightgrey"), t.phoneText(), dialog), 1);
    steps->addWidget(arrow(dialog));
    steps->addWidget(step(QStringLiteral("\U0001F4BB"), QStringLiteral("lightblue"), t.pcArchiveDiskText(), dialog), 1);
    steps->addWidget(arrow(dialog));
    steps->addWidget(step(iconGlyph(HomeIcon::Usb), QStringLiteral("green"), t.externalBackupDiskText(), dialog), 1);
    column->addLayout(steps);
    QLabel *intro = plainLabel(t.setupIntroText(), dialog);
    intro->setObjectName(QStringLiteral("setupIntro"));
    fitWrapped(intro, kWelcomeWidth);
    column->addWidget(intro);
    QLabel *hint = plainLabel(t.setupIdentifyDisksHintText(), dialog);
    hint->setObjectName(QStringLiteral("setupHint"));
    fitWrapped(hint, kWelcomeWidth);
    column->addWidget(hint);
    QLabel *background = plainLabel(t.setupScanningInBackgroundText(), dialog);
    background->setObjectName(QStringLiteral("setupBackground"));
    QFont small = background->font();
    small.setPixelSize(kStepCaptionPixels);
    background->setFont(small);
    background->setStyleSheet(QStringLiteral("color: grey;"));
    fitWrapped(background, kWelcomeWidth);
    column->addWidget(background);

    auto *row = new QHBoxLayout;
    QPushButton *folder
        = button(iconGlyph(HomeIcon::Folder) + QLatin1Char(' ') + t.openFileExplorerText(), "openFolder", dialog);
    folder->setFlat(true);
    QPushButton *ready = button(t.readyDisksIdentifiedText(), "ready", dialog);
    ready->setDefault(true);
    QFont emphasised = ready->font();
    emphasised.setBold(true);
    ready->setFont(emphasised);
    row->addWidget(folder);
    row->addStretch();
    row->addWidget(ready);
    column->addLayout(row);
    QObject::connect(folder, &QPushButton::clicked, dialog, [open = std::move(actions.openFolder)] {
        if (open)
            open();
    });
    // The ready action closes the dialog through its handle.
    QObject::connect(ready, &QPushButton::clicked, dialog, [dialog, done = std::move(actions.ready)] {
        if (done)
            done();
        else
            closeDialog(*dialog);
    });
    dialog->open();
    return std::make_shared<WelcomeHandle>(dialog);
}

QCoro::Task<> showCopyInstructions(QObject *uiContext, QString title, QString body)
{
    QDialog *dialog = newDialog(uiContext, "usbCopyDialog", title);
    auto *column = new QVBoxLayout(dialog);
    QLabel *text = plainLabel(body, dialog);
    text->setObjectName(QStringLiteral("instructions"));
    column->addWidget(text);
    QPushButton *ok = button(QStringLiteral("OK"), "ok", dialog);
    ok->setDefault(true);
    column->addWidget(ok, 0, Qt::AlignRight);
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
}

// Registered when the library loads, as the other dialogs are.
const bool registered = [] {
    CableImportScreens screens;
    screens.intro = showIntro;
    screens.noArchive = showNoArchive;
    screens.chooseVolume = chooseVolume;
    screens.progress = showProgress;
    screens.welcome = showWelcome;
    screens.copyInstructions = showCopyInstructions;
    setCableImportScreens(std::move(screens));
    return true;
}();

} // namespace

} // namespace corvanta
