#pragma once

#include <QString>

#include <optional>

namespace corvanta {

// The resume point of one volume's scan: "corvanta_scan_<volume id>.ckpt", a JSON object
// {"lastPath": <relPath of the last row written>, "count": <files processed then>}.
// It lives in "<support folder>/checkpoints" (mode 0700, private to the user), is
// replaced by an atomic rename and is never read or written through a link.
class ScanCheckpoint final {
public:
    explicit ScanCheckpoint(qint64 volumeId);
    // Another folder, for tests.
    ScanCheckpoint(qint64 volumeId, QString folder);

    QString filePath() const;

    // The stored lastPath; none when absent, unreadable, a link or not the expected JSON.
    std::optional<QString> readLastPath() const;
    // Replaces the file whole; false (nothing half-written left behind) on any failure.
    bool write(const QString &lastPath, qint64 count) const;
    // Errors ignored.
    void remove() const;

private:
    bool ensureFolder() const;

    qint64 m_volumeId;
    QString m_folder;
};

// "<support folder>/checkpoints".
QString checkpointFolder();

} // namespace corvanta
