#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// The marker file at the root of every registered disk.
inline constexpr const char *kVolumeMarkerName = ".corvanta";

// The "serial" of the marker in a mount folder (given with its trailing "/"); none when
// the file is missing, unreadable, not a JSON object, or its serial is not a non-empty
// text. Never reads at the system disk's root.
std::optional<QString> readMarkerSerial(const QString &mountFolder);

// Writes the marker, keeping the serial, label and creation time a marker already
// holds; does nothing when it already names this serial. Failures are logged only.
void writeVolumeMarker(const QString &root, const QString &serial, const QString &label);

} // namespace corvanta
