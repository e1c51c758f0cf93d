#pragma once

#include <QMenu>

#include <optional>

namespace corvanta {

class AppLocalizations;

// The language menu of the settings dialog: "follow the system" first, then the six
// languages by their own names; the stored choice carries the check mark.
class LanguageMenu final : public QMenu {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LanguageMenu)
public:
    LanguageMenu(const AppLocalizations &texts, const QString &stored, QWidget *parent = nullptr);

    // The code an entry stands for: "" for following the system.
    static QString codeOf(const QAction *action);

    // Opens the menu at the position and answers the chosen code, or none when dismissed.
    std::optional<QString> choose(const QPoint &at);
};

} // namespace corvanta
