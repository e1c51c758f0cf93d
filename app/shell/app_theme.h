#pragma once

class QAbstractButton;
class QApplication;

namespace corvanta {

// Dark palette with always-visible 8 px scrollbar thumbs; icon buttons named by their
// tooltips (nameIconButtonsByTooltip).
void applyDarkTheme(QApplication &app);

// Every button whose text holds no letter (an emoji, an arrow, nothing) takes its tooltip
// as accessible name, and follows it when it changes: a screen reader says "Open log
// folder" rather than the sign's name. Names set by the program itself are kept.
void nameIconButtonsByTooltip(QApplication &app);
void nameIconButton(QAbstractButton &button);

} // namespace corvanta
