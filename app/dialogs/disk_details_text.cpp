/*
 * Turns volume figures into the display lines of the volume manager. The two line builders join
 * their parts with a middle dot and use the size and date formatters for the numbers; a part whose
 * figure is missing is left out or replaced by a "never" text. Nothing is kept between calls, and
 * the wording comes from the current localization each time.
 */
#include "dialogs/disk_details_text.h"

#include <QDateTime>

#include "core/format_bytes.h"
#include "texts/localization_scope.h"

namespace corvanta {

QString formatDiskSize(std::optional<qint64> bytes)
{
    if (!bytes)
        return {};
    const double x = double(*bytes);
    // The unit is chosen before rounding, so a value just under a bound keeps the smaller unit:
    // 999,999,999 bytes give "1000 MB", while 1,500,000,000 give "1.5 GB".
    if (x > 1e12)
        return formatDecimalHalfUp(x / 1e12, 1) + QStringLiteral(" TB");
    if (x > 1e9)
        return formatDecimalHalfUp(x / 1e9, 1) + QStringLiteral(" GB");
    if (x > 1e6)
        return formatDecimalHalfUp(x / 1e6, 0) + QStringLiteral(" MB");
    return formatDecimalHalfUp(x / 1e3, 0) + QStringLiteral(" KB");
}

QString diskDateText(std::optional<qint64> epochMs)
{
    if (!epochMs)
        return currentTexts().neverText();
    const QDate date = QDateTime::fromMSecsSinceEpoch(*epochMs).toLocalTime().date();
    return QStringLiteral("%1/%2/%3").arg(date.day()).arg(date.month()).arg(date.year());
}

QString volumeTypeWord(qint64 type)
{
    switch (type) {
    case 0:
        return QStringLiteral("archive");
    case 1:
        return QStringLiteral("backup");
    case 2:
        return QStringLiteral("mobile");
    default:
        return QStringLiteral("other");
    }
}

QString volumeFolderLine(const Volume &volume)
{
    const AppLocalizations &texts = currentTexts();
    // The scan folder stands in for the root path when the volume has one. Used and free space are
    // shown only when the total is known too, since used is total minus free.
    QString line = volume.scanFrom.value_or(volume.rootPath);
    if (volume.totalSize) {
        line += QStringLiteral(" · ") + formatDiskSize(volume.totalSize);
        if (volume.freeSize)
            line += QStringLiteral(" (") + texts.spaceUsedText(formatDiskSize(*volume.totalSize - *volume.freeSize))
                + QStringLiteral(", ") + texts.spaceFreeText(formatDiskSize(volume.freeSize)) + QLatin1Char(')');
    }
    line += QStringLiteral(" · ")
        + (volume.lastSeen ? texts.seenWhenText(diskDateText(volume.lastSeen)) : texts.neverSeenText());
    return line;
}

std::optional<QString> volumeCountsLine(const VolumeStats &stats, qint64 volumeId, bool *warn)
{
    if (warn)
        *warn = false;
    // Both counts must be present, otherwise there is no line at all; the flag has already been
    // reset, so it never keeps a caller's old value.
    if (!stats.fileCounts.contains(volumeId) || !stats.copyCounts.contains(volumeId))
        return std::nullopt;
    const AppLocalizations &texts = currentTexts();
    QString line = texts.filesAndLocationsText(stats.fileCounts.value(volumeId), stats.copyCounts.value(volumeId));
    const auto duplicates = stats.duplicateStats.constFind(volumeId);
    if (duplicates != stats.duplicateStats.constEnd() && duplicates->extraCopies > 0) {
        QString size = formatDiskSize(duplicates->wastedBytes);
        const qint64 tracked = stats.trackedBytes.value(volumeId, 0);
        // The share needs a tracked total of at least 1 to divide by. With 250 wasted bytes out of
        // 1000 tracked it reads "25.0%"; without a total only the size is shown.
        if (tracked >= 1)
            size += QStringLiteral(", ")
                + formatDecimalHalfUp(double(duplicates->wastedBytes) / double(tracked) * 100.0, 1) + QLatin1Char('%');
        line += QStringLiteral(" · ") + texts.wastedDuplicatesText(QString::number(duplicates->extraCopies), size);
        if (warn)
            *warn = true;
    }
    return line;
}

QStringList histogramTexts(const VolumeStats &stats)
{
    QStringList out;
    for (qint64 n = 1; n <= 4; ++n) {
        const auto bucket = stats.copyHistogram.constFind(n);
        if (bucket == stats.copyHistogram.constEnd())
            continue;
        // Bucket 4 is labelled as open-ended, while the plain number still goes to the text
        // function beside the label.
        const QString count = n == 4 ? QStringLiteral("4+") : QString::number(n);
        out << currentTexts().filesOnVolumesText(*bucket, count, n);
    }
    return out;
}

} // namespace corvanta
