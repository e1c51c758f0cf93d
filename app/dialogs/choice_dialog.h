#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

enum class ChoiceLook {
    Plain,
    Flat, // a text button
    Emphasised, // bold
    DangerText, // red text
    DangerFilled, // white text on red
};

struct Choice {
    QString text;
    QString objectName;
    ChoiceLook look = ChoiceLook::Plain;
};

struct ChoiceDialogContent {
    QString objectName;
    QString title;
    QString text; // plain text
    QString detail; // plain text, small and grey under the text; none when empty
    QList<Choice> choices; // left to right
    // Enter presses this one; -1 leaves Enter without a button.
    int defaultChoice = -1;
    // Escape and the window's close button press this one; -1 leaves the dialog open.
    int escapeChoice = -1;
    int textWidth = 420;
};

// A question with one row of buttons standing exactly in the order given, left to right.
// A message box places its buttons by role as the style likes, which can put a
// destructive choice where the user expects "Cancel"; here the order is the caller's, and
// only the default choice answers Enter. Each button closes the dialog with its index.
QDialog *buildChoiceDialog(QWidget *parent, const ChoiceDialogContent &content);

// Opens the dialog and answers the index of the button that closed it; none when it was
// closed some other way (done() from outside) or went away while open.
QCoro::Task<std::optional<int>> showChoiceDialog(QDialog *dialog);

} // namespace corvanta
