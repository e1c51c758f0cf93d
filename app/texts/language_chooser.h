#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class UiLocaleStore;

// The language entries of the chooser after "follow the system": code and the
// language's own name.
struct LanguageEntry {
    const char *code;
    const char *name;
};
inline constexpr LanguageEntry kLanguageEntries[] = {
    {"it", "Italiano"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"pt", "Português"},
};

// What chooseUiLanguage needs from the screens around it.
struct LanguageChooserSteps {
    // Hides the map view before the menu opens; may be empty.
    std::function<QCoro::Task<>()> prepareForAction;
    // Shows the language menu with the stored value ("" when none) and answers the
    // chosen code, "" for following the system, or none when dismissed.
    std::function<QCoro::Task<std::optional<QString>>(const QString &stored)> showMenu;
    // The home screen's context, or null once it is gone.
    std::function<QObject *()> homeContext;
    // Applies the choice (applyUiLocale unless replaced).
    std::function<void(const QObject *context, const std::optional<QString> &locale)> apply;
    // Redraws the home screen; may be empty.
    std::function<void()> redraw;
};

// The settings dialog's language chooser: reads `ui_locale`, shows the menu, stores the
// choice first and then applies it while the home screen still exists. A dismissed
// menu stores nothing and only redraws.
QCoro::Task<> chooseUiLanguage(UiLocaleStore &store, LanguageChooserSteps steps);

} // namespace corvanta
