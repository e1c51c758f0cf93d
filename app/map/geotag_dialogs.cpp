// The geotag dialogs (screens side): the follow-up after one file was placed and the
// confirmation of a folder placement. Names and folders come from disks: plain text.
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "map/geotag.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

// A file named "<b>x</b>" shows its tags as typed, since Qt would otherwise detect rich text by
// itself.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Each button stores its value and accepts the dialog, and the result is read from that stored
// value. Dismissal leaves it empty, which differs from None, the value of the "this one only"
// button.
QCoro::Task<std::optional<GeotagFollowUpAnswer>> showFollowUp(QObject *uiContext, GeotagFollowUp offer)
{
    const AppLocalizations &t = AppLocalizations::of(uiContext);
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QStringLiteral("geotagFollowUpDialog"));
    dialog->setWindowTitle(t.applyToOtherPhotosText());
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(t.itemPositionedText(offer.name), dialog));
    QLabel *extend = plainLabel(t.extendSameLocationToText(), dialog);
    QFont small = extend->font();
    // Ten per cent smaller than the label's own font: 10 points become 9.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    extend->setFont(small);
    extend->setStyleSheet(QStringLiteral("color: rgba(255,255,255,150);"));
    layout->addWidget(extend);

    auto *buttons = new QDialogButtonBox(Qt::Vertical, dialog);
    // Shared between the click handlers and this coroutine, so the answer can still be read after
    // the await without touching the dialog.
    auto answer = std::make_shared<std::optional<GeotagFollowUpAnswer>>();
    // An ActionRole button does not accept or reject by itself, hence the explicit accept. The
    // outer lambda may capture by reference because it is used only before the await, while the
    // click handler runs later and holds copies.
    const auto add = [&](const QString &text, GeotagFollowUpAnswer value) {
        QPushButton *b = buttons->addButton(text, QDialogButtonBox::ActionRole);
        QObject::connect(b, &QPushButton::clicked, dialog, [dialog, answer, value] {
            *answer = value;
            dialog->accept();
        });
    };
    add(t.thisOneOnlyText(), GeotagFollowUpAnswer::None);
    // A choice that would place nothing is left out: with folderCount 0 and dayCount 3, the dialog
    // has the "this one only" and the day buttons.
    if (offer.folderCount > 0)
        add(t.folderWithPhotosText(offer.folder, offer.folderCount), GeotagFollowUpAnswer::Folder);
    if (offer.dayCount > 0)
        add(t.dayWithPhotosText(offer.day, offer.dayCount), GeotagFollowUpAnswer::Date);
    layout->addWidget(buttons);

    // The reader returns nothing on purpose: this await only waits for the dialog to finish, and
    // the choice is in answer.
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog, [](QDialog &) { return std::nullopt; });
    co_await std::move(shown);
    const std::optional<GeotagFollowUpAnswer> chosen = *answer;
    co_return chosen;
}

// Only an accepted dialog yields a value, so Cancel and dismissal both end as false. The caller
// can treat false as "write nothing".
QCoro::Task<bool> showFolderConfirm(QObject *uiContext, qint64 count, QString folder)
{
    const AppLocalizations &t = AppLocalizations::of(uiContext);
    auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
    dialog->setObjectName(QStringLiteral("geotagFolderDialog"));
    dialog->setWindowTitle(t.assignThisLocationText());
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(t.photosWillGetLocationText(count, folder), dialog));
    auto *buttons = new QDialogButtonBox(dialog);
    buttons->addButton(t.cancelText(), QDialogButtonBox::RejectRole);
    QPushButton *assign = buttons->addButton(t.assignText(), QDialogButtonBox::AcceptRole);
    assign->setDefault(true);
    // The box only emits signals according to the button roles. Without these two connections
    // neither button would close the dialog.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // The variant's content is not looked at afterwards: its presence alone means "assign".
    QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(dialog, [](QDialog &d) -> std::optional<QVariant> {
        if (d.result() != QDialog::Accepted)
            return std::nullopt;
        return QVariant(true);
    });
    const std::optional<QVariant> answer = co_await std::move(shown);
    co_return answer.has_value();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setGeotagFollowUpPresenter(showFollowUp);
    setGeotagFolderPresenter(showFolderConfirm);
    return true;
}();

} // namespace
} // namespace corvanta
