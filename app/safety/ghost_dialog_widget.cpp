// The ghost-file clean-up's dialogs (screens side): the checkbox list and the notices.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "safety/ghost_records.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Names come from the catalogue: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Builds the dialog, suspends until it is answered, then turns the ticked set into a list of ids.
// Both the list and its copies of the rows are held by value in this coroutine, because files is
// read again after the wait. Cancelling, closing, or confirming with nothing ticked all give
// nullopt, so a caller that gets a list has at least one id.
QCoro::Task<std::optional<QList<qint64>>> chooseGhosts(QObject *uiContext, QList<GhostFile> files)
{
    const AppLocalizations &t = currentTexts();
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QStringLiteral("ghostFilesDialog"));
    dialog->setModal(true);
    dialog->setWindowTitle(t.cleanUpGhostFilesCountText(files.size()));
    auto *column = new QVBoxLayout(dialog);
    auto *content = new QWidget(dialog);
    // The fixed size keeps a long list scrolling inside the dialog instead of stretching the
    // window with each ghost.
    content->setFixedSize(480, 420);
    auto *inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 0, 0);
    auto *explanation = plainLabel(t.ghostFilesExplanationText(), content);
    explanation->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
    inner->addWidget(explanation);
    auto *scroll = new QScrollArea(content);
    scroll->setWidgetResizable(true);
    auto *list = new QWidget(scroll);
    auto *rows = new QVBoxLayout(list);
    // Shared by the toggle handlers and this coroutine, so it lives as long as either still needs
    // it. It must match the boxes from the start: each id goes in as its box is created ticked.
    auto selected = std::make_shared<QSet<qint64>>();
    auto *remove = new QPushButton(dialog);
    remove->setObjectName(QStringLiteral("ghostRemove"));
    remove->setStyleSheet(QStringLiteral("background-color: #d32f2f; color: white;"));
    // Keeps the button's count and enabled state in step with the set. With nothing ticked the
    // button is disabled, so an empty removal cannot be confirmed from it.
    const auto redraw = [remove, selected, &t] {
        remove->setText(t.removeSelectedCountText(selected->size()));
        remove->setEnabled(!selected->isEmpty());
    };
    for (const GhostFile &file : files) {
        selected->insert(file.fileId);
        auto *row = new QWidget(list);
        auto *rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 0, 0, 0);
        // The name is set as plain text on a label beside the box, never as its markup.
        auto *box = new QCheckBox(row);
        box->setObjectName(QStringLiteral("ghost_%1").arg(file.fileId));
        // Ticked before the toggled signal is connected, so building the list does not run the
        // handler once per row.
        box->setChecked(true);
        box->setText(file.name);
        rowColumn->addWidget(box);
        const QString date = ghostDateText(file);
        // A ghost with no usable capture time gets no date line at all, rather than a blank one.
        if (!date.isEmpty()) {
            auto *subtitle = plainLabel(date, row);
            subtitle->setObjectName(QStringLiteral("ghostDate_%1").arg(file.fileId));
            subtitle->setContentsMargins(24, 0, 0, 0);
            rowColumn->addWidget(subtitle);
        }
        // The id is copied because file is only the loop's reference. The dialog is the context
        // object, so the connection ends with it.
        QObject::connect(box, &QCheckBox::toggled, dialog, [selected, id = file.fileId, redraw](bool on) {
            if (on)
                selected->insert(id);
            else
                selected->remove(id);
            redraw();
        });
        rows->addWidget(row);
    }
    // Takes up the spare height, so a short list stays at the top of the scroll area.
    rows->addStretch();
    scroll->setWidget(list);
    inner->addWidget(scroll, 1);
    column->addWidget(content);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(t.cancelText(), dialog);
    cancel->setObjectName(QStringLiteral("ghostCancel"));
    buttons->addWidget(cancel);
    buttons->addWidget(remove);
    column->addLayout(buttons);
    // The button has had no text until now; this first call shows the full count, since the
    // handlers run only on a change.
    redraw();
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(remove, &QPushButton::clicked, dialog, &QDialog::accept);
    // The QVariant says only that the user confirmed; the ids themselves are read from the shared
    // set afterwards.
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog, [](QDialog &d) -> std::optional<QVariant> {
        if (d.result() != QDialog::Accepted)
            return std::nullopt;
        return QVariant(true);
    });
    const std::optional<QVariant> answer = co_await std::move(shown);
    if (!answer || selected->isEmpty())
        co_return std::nullopt;
    QList<qint64> ids;
    // Walks files rather than the set, because a QSet has no fixed order: the ids come back in the
    // order the list was shown.
    for (const GhostFile &file : files) {
        if (selected->contains(file.fileId))
            ids.append(file.fileId);
    }
    co_return ids;
}

// Returns as soon as the box is open, so the caller goes on while it is still on screen. The box
// deletes itself when closed, as nobody keeps a pointer to it.
void informGhosts(QObject *uiContext, QString title, QString text)
{
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setObjectName(QStringLiteral("ghostNotice"));
    box->setWindowTitle(title);
    box->setText(text);
    box->setTextFormat(Qt::PlainText);
    box->setStandardButtons(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Runs during static initialisation, so the dialogs are in place without any call from elsewhere.
// The variable exists only to trigger the call.
const bool registered = [] {
    setGhostScreens(GhostScreens{chooseGhosts, informGhosts});
    return true;
}();

} // namespace
} // namespace corvanta
