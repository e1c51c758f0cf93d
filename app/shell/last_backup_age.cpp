/*
 * Turns a last-backup time into whole days and then into words.
 */
#include "shell/last_backup_age.h"

#include "texts/app_localizations.h"

namespace corvanta {

std::optional<qint64> lastBackupAgeDays(std::optional<qint64> lastBackupAtMs, qint64 nowMs)
{
    if (!lastBackupAtMs)
        return std::nullopt;
    // Microseconds, as the age is defined, divided with C++'s truncation toward zero.
    const qint64 diffUs = (nowMs - *lastBackupAtMs) * 1000;
    // A backup 36 hours ago gives 129'600'000'000 / 86'400'000'000 = 1 day.
    return diffUs / 86'400'000'000LL;
}

QString lastBackupAgeText(const AppLocalizations &texts, std::optional<qint64> lastBackupAtMs, qint64 nowMs)
{
    const std::optional<qint64> days = lastBackupAgeDays(lastBackupAtMs, nowMs);
    if (!days)
        return texts.neverText();
    // Catches a time in the future too: 30 hours ahead gives -1.
    if (*days <= 0)
        return texts.todayText();
    if (*days == 1)
        return texts.oneDayAgoText();
    return texts.daysAgoText(*days);
}

} // namespace corvanta
