#pragma once

#include <QDialog>

#include <optional>

class QAbstractButton;

namespace corvanta {

class AppLocalizations;

// The language menu of the settings dialog: a small dialog titled with the language
// text, "follow the system" first, then the six languages by their own names; the
// current choice carries a check mark, the others as much empty space.
class LanguageMenu final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LanguageMenu)
public:
    LanguageMenu(const AppLocalizations &texts, const QString &current, QWidget *parent = nullptr);

    // The seven options in order.
    QList<QAbstractButton *> options() const { return m_options; }
    // The code an option stands for: "" for following the system.
    static QString codeOf(const QAbstractButton *option);
    // Whether the option carries the check mark.
    static bool isMarked(const QAbstractButton *option);
    // The option's label.
    static QString labelOf(const QAbstractButton *option);

    // The code chosen; none while nothing was chosen (dismissed).
    const std::optional<QString> &chosen() const { return m_chosen; }

private:
    QList<QAbstractButton *> m_options;
    std::optional<QString> m_chosen;
};

} // namespace corvanta
