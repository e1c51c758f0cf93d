#pragma once

#include <QString>

namespace corvanta {

inline constexpr const char *kPairingFlagFileName = "corvanta_paired.flag";

// The user's own temporary folder: $XDG_RUNTIME_DIR, else a 0700 folder of ours below
// the system's shared one, made when missing. Throws std::runtime_error when that
// folder is a link, not ours or open to others.
QString pairingFlagFolder();
// Where the pairing route leaves its flag for the open pairing dialog.
QString pairingFlagPath();
// Writes "ok", replacing an earlier flag; a link at the path is never followed.
// Throws std::runtime_error on any failure.
void writePairingFlag(const QString &path);
// Deletes the flag if there is one (a regular file); true when it was there.
bool takePairingFlag(const QString &path);

} // namespace corvanta
