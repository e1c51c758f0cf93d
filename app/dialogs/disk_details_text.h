#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "catalogue/row_records.h"
#include "volumes/volume_details.h"

namespace corvanta {

// The volume manager's size text: strict bounds (10^12 bytes are "1000.0 GB", 999 are
// "1 KB"), halves away from zero; a missing value is the empty text.
QString formatDiskSize(std::optional<qint64> bytes);
// Day/month/year of the local date without leading zeros (5/3/2024); "never" when missing.
QString diskDateText(std::optional<qint64> epochMs);
// "archive", "backup", "mobile" or "other": plain words, as the edit window shows them.
QString volumeTypeWord(qint64 type);

// The row's first detail line: folder, sizes, last seen.
QString volumeFolderLine(const Volume &volume);
// The row's second line, or none; `warn` tells whether it carries the duplicates part.
std::optional<QString> volumeCountsLine(const VolumeStats &stats, qint64 volumeId, bool *warn);
// One text per present spread bucket: 1, 2, 3 and "4+".
QStringList histogramTexts(const VolumeStats &stats);

} // namespace corvanta
