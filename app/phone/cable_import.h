#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "catalogue/row_records.h"
#include "volumes/safe_write.h"

namespace corvanta {

// The library sub-folder a file of this extension (".jpg", any case) goes to:
// "Pictures", "Videos", "Documents", or empty when it is not imported.
QString usbImportFolderFor(const QString &extension);
// From the name's last ".", dot included, lower-cased; empty without a dot.
QString importExtensionOf(const QString &fileName);

// A volume that can receive an import: not ignored, not a backup disk, with a scan folder.
bool isLibraryVolume(const Volume &volume);

// Where a listed file goes: its path below the source, under the sub-folder of the
// destination root (straight under the root for an empty sub-folder); a file outside
// the source keeps only its name.
QString usbImportDestination(
    const QString &destinationRoot, const QString &subFolder, const QString &source, const QString &file);

// The sub-folder a kind's files take below a destination root: none when the root is
// itself that kind's folder (the user's own Pictures, Videos or Documents folder, or a
// folder of that name), so a volume made of the Pictures folder gets no Pictures/Pictures.
QString importSubFolderUnder(const QString &destinationRoot, const QString &kindFolder);

// Blocking: the content fingerprint of a file, none when it cannot be read.
std::optional<QString> importFingerprintOf(const QString &path);
// Blocking: a regular file stands at the path and holds the bytes of that fingerprint.
bool holdsFingerprint(const QString &path, const QString &fingerprint);

// The source is the destination root or holds it (compared as real paths): importing
// would copy the library into itself.
bool importSourceHoldsDestination(const QString &source, const QString &destinationRoot);

// One regular file below the source, in path order. A name that is not valid UTF-8
// keeps its raw bytes so it can be reported without ever being opened by a guessed name.
struct ImportSourceFile {
    QString path; // absolute; empty for a name that is not valid UTF-8
    QString name; // the file name as shown (lossy for such a name)
    QString folder; // the folder holding it
    bool validName = true;
};

struct ImportListing {
    std::vector<ImportSourceFile> files;
    std::optional<QString> error; // the listing failed; the system's text
};

// Blocking, for a worker: the regular files below `source`, links never followed.
ImportListing listImportSource(const QString &source);

// What became of one file.
enum class ImportFileOutcome {
    Copied,
    Skipped, // the same content is already there
    Failed, // this file failed; the run goes on
    Stopped, // its folder cannot be prepared; the run ends
};

struct ImportFileResult {
    ImportFileOutcome outcome = ImportFileOutcome::Failed;
    QString finalPath; // where it was copied, or the file found equal to it
    QString error;
};

// Blocking, for a worker: copies `source` to `destination` through a hidden temporary
// file, keeping its modification time. A name already taken holds the same file when
// both content fingerprints are equal (skipped); otherwise, or when either cannot be
// read, the next free "name (n).ext" from 2 up is tried, each taken one judged the same
// way. `writer` replaces the system's write (tests).
ImportFileResult importOneFile(const QString &source, const QString &destination, const SafeWriteWriter &writer = {});

// Hidden temporary files of our safe writes older than the cutoff (epoch ms), directly
// in `folder`; answers how many were removed. Blocking.
int removeImportLeftovers(const QString &folder, qint64 cutoffMs);

// Leftovers younger than this may still belong to a running copy.
inline constexpr qint64 kImportLeftoverAgeMs = 2LL * 60 * 60 * 1000;

} // namespace corvanta
