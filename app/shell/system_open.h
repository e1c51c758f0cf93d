#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

// Hands a file, folder or address to the desktop's opener; the outcome is not read.
QCoro::Task<> openWithSystem(QString path);

} // namespace corvanta
