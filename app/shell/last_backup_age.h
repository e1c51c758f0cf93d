#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace corvanta {

class AppLocalizations;

// Whole days between a last-backup time and now (epoch ms), truncated toward
// zero; none when there was no backup. A time in the future gives 0 or less.
std::optional<qint64> lastBackupAgeDays(std::optional<qint64> lastBackupAtMs, qint64 nowMs);

// "never", "today", "1 day ago" or "N days ago" in the language of the texts.
QString lastBackupAgeText(const AppLocalizations &texts, std::optional<qint64> lastBackupAtMs, qint64 nowMs);

} // namespace corvanta
