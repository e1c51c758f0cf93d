#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

// Hands a file, folder or address to the desktop's opener; the outcome is not read.
QCoro::Task<> openWithSystem(QString path);

// Shows a file selected in the desktop's file manager; where none answers, opens the
// folder that holds it. The outcome is not read.
QCoro::Task<> revealInFinder(QString path);

} // namespace corvanta
