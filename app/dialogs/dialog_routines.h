#pragma once

#include <QDialog>

namespace corvanta {

// The closing button of a dialog: its opener gets no answer, as from a dismissal.
inline void closeDialog(QDialog &dialog)
{
    dialog.reject();
}

} // namespace corvanta
