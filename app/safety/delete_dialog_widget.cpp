// The delete dialog's widget (screens side of the deletion work).
#include "dialogs/choice_dialog.h"
#include "safety/delete_dialog.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

enum Button {
    Cancel,
    PcOnly,
    Everywhere
};

QCoro::Task<std::optional<DeleteScope>> showDeleteDialog(QObject *uiContext, QString title, QString message)
{
    const AppLocalizations &texts = currentTexts();
    ChoiceDialogContent content;
    content.objectName = QStringLiteral("deleteFileDialog");
    content.title = title;
    content.text = message;
    // Left to right: Cancel, "PC only" in red, "Everywhere" white on red. Enter and
    // Escape both cancel: a delete is never the answer to a key pressed by habit.
    content.choices = {
        {texts.cancelText(), QStringLiteral("cancel"), ChoiceLook::Flat},
        {texts.pcOnlyText(), QStringLiteral("pcOnly"), ChoiceLook::DangerText},
        {texts.everywhereText(), QStringLiteral("everywhere"), ChoiceLook::DangerFilled},
    };
    content.defaultChoice = Cancel;
    content.escapeChoice = Cancel;
    QCoro::Task<std::optional<int>> shown = showChoiceDialog(buildChoiceDialog(qobject_cast<QWidget *>(uiContext), content));
    const std::optional<int> clicked = co_await std::move(shown);
    if (clicked == PcOnly)
        co_return DeleteScope::pc;
    if (clicked == Everywhere)
        co_return DeleteScope::all;
    co_return std::nullopt;
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    setDeleteDialogPresenter(showDeleteDialog);
    return true;
}();

} // namespace
} // namespace corvanta
