/*
 * Sends each delete question to one replaceable presenter function shared by the whole process,
 * and builds the message text for a selection.
 */
#include "safety/delete_dialog.h"

#include <utility>

#include "texts/app_localizations.h"

namespace corvanta {
namespace {

DeleteDialogPresenter &presenter()
{
    // Built on the first call, so a setter that runs while libraries load finds it ready whatever
    // the initialisation order.
    static DeleteDialogPresenter current;
    return current;
}

} // namespace

DeleteDialogPresenter setDeleteDialogPresenter(DeleteDialogPresenter replacement)
{
    // An empty replacement makes later questions answer none.
    return std::exchange(presenter(), std::move(replacement));
}

QCoro::Task<std::optional<DeleteScope>> deleteFileDialog(QObject *uiContext, QString title, QString message)
{
    // Without a screen there is nobody to confirm: nothing is deleted.
    if (!presenter())
        co_return std::nullopt;
    auto shown = presenter()(uiContext, std::move(title), std::move(message));
    co_return co_await std::move(shown);
}

QString deleteSelectionMessage(const AppLocalizations &texts, qsizetype count)
{
    // A count of 3 gives "Eliminare 3 file dal disco"; Italian "file" keeps its form in the
    // plural, so 1 needs no separate text.
    return QStringLiteral("Eliminare ") + QString::number(count) + QStringLiteral(" file")
        + QStringLiteral(" dal disco e da Corvanta?") + QStringLiteral("\n\n") + texts.pcOnlyText()
        + QStringLiteral(": rimuove tutti i file fisici dal disco (C:, D:, ecc.).") + QStringLiteral("\n")
        + texts.everywhereText() + QStringLiteral(": stesso + rimuove anche dal telefono alla prossima sync.");
}

} // namespace corvanta
