#pragma once

class QApplication;

namespace corvanta {

// Dark palette with always-visible 8 px scrollbar thumbs.
void applyDarkTheme(QApplication &app);

} // namespace corvanta
