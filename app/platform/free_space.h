#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace corvanta {

// Bytes an ordinary user may still write in the folder's file system (f_bavail ×
// f_frsize); none when it cannot be read. Safe to call from any thread.
std::optional<qint64> freeSpaceOf(const QString &folder);

// Tests answer their own figures; an empty probe puts statvfs back. Set it before the
// work that reads it starts.
using FreeSpaceProbe = std::function<std::optional<qint64>(const QString &folder)>;
void setFreeSpaceProbe(FreeSpaceProbe probe);

} // namespace corvanta
