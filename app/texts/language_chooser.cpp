/*
 * Carries a language choice from the menu through the store to the running program, as one
 * coroutine whose steps run strictly in turn.
 */
#include "texts/language_chooser.h"

#include "texts/localization_scope.h"
#include "texts/ui_locale_store.h"

namespace corvanta {

QCoro::Task<> chooseUiLanguage(UiLocaleStore &store, LanguageChooserSteps steps)
{
    if (steps.prepareForAction)
        co_await steps.prepareForAction();
    const std::optional<QString> stored = co_await store.readUiLocale();
    std::optional<QString> chosen;
    if (steps.showMenu) {
        QCoro::Task<std::optional<QString>> showing = steps.showMenu(stored.value_or(QString()));
        chosen = co_await std::move(showing);
    }
    if (chosen) {
        co_await store.writeUiLocale(*chosen);
        // Asked only after the write, because the screen may have gone during the awaits; the
        // choice then stays stored without being applied.
        QObject *context = steps.homeContext ? steps.homeContext() : nullptr;
        if (context) {
            // The empty code is stored as it is but applied as no override, while "fr" stays "fr".
            const std::optional<QString> locale = chosen->isEmpty() ? std::nullopt : chosen;
            if (steps.apply)
                steps.apply(context, locale);
            else
                applyUiLocale(context, locale);
        }
    }
    if (steps.redraw && (!steps.homeContext || steps.homeContext()))
        steps.redraw();
}

} // namespace corvanta
