#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvanta {

// "corvanta_log_yyyyMMdd_HHmm.log" for a local time.
QString logExportFileName(const QDateTime &localTime);

// Copies `source` to `target` in blocks, up to the length the source had when the copy
// began (the log keeps growing meanwhile). The target is replaced only by a whole copy;
// answers the error's text, or none.
std::optional<QString> copyLogFile(const QString &source, const QString &target);

} // namespace corvanta
