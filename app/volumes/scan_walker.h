#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace corvanta {

// The text of a system error as the per-file lines give it (Qt's own wording, in the
// program's language), so the walk and the file reads speak of one error one way.
QString scanErrorText(int error);

// What one volume walk lists and what it leaves alone.
struct WalkOptions {
    // Absolute scan root; nothing outside its real path or its device is followed.
    QString scanRoot;
    // Absolute folders to walk, in order (the scan root itself, or the home media folders).
    QStringList scanFolders;
    // On a backup volume, sub-folders named like a mirror folder (lower-cased) are not entered.
    bool isBackup = false;
    QSet<QString> mirrorFolderNames;
    // Polled before every folder and entry; true ends the walk.
    std::function<bool()> cancelled;
};

// Lists the scan folders of a volume folder by folder and hands out one file path at a
// time, so the scan pulls files as it consumes them and only the open listings are held.
// Each real folder (device and inode) is listed once per walk, whatever links lead to it;
// a link whose real path leaves the scan root or its device, and a mount point inside the
// root, are not followed. Entry names that are not valid UTF-8 are skipped with a log line.
class ScanWalker final {
public:
    explicit ScanWalker(WalkOptions options);
    ~ScanWalker();

    // The next file's absolute path, or none when the walk is over or cancelled.
    std::optional<QString> next();

    // Starts again at the first scan folder with a fresh visited set.
    void restart();

    // Folders listed so far in this walk.
    int listedFolderCount() const { return int(m_visited.size()); }

private:
    struct Entry {
        QString path;
        bool isFolder = false;
    };
    struct Frame {
        QString path;
        QString lowerPath;
        std::vector<Entry> entries;
        std::size_t index = 0;
    };

    bool isCancelled() const;
    void enterFolder(const QString &path);
    bool acceptsSubFolder(const Frame &parent, const QString &name) const;
    std::optional<Entry> classifyLink(const QString &path) const;
    bool insideRoot(const QByteArray &realPath) const;

    WalkOptions m_options;
    QByteArray m_rootReal;
    dev_t m_rootDevice = 0;
    bool m_rootUsable = false;
    int m_folderIndex = -1;
    bool m_folderOpen = false;
    std::vector<Frame> m_stack;
    QSet<QByteArray> m_visited;

    Q_DISABLE_COPY_MOVE(ScanWalker)
};

// The scan's skip rule on the whole absolute path (the media-extension and cloud-only
// tests aside): hidden files and folders, "~" names, download folders, cloud-sync
// folders of one vendor, the inside of photo libraries except originals and masters,
// application bundles, and the messaging app's folder when asked.
bool isSkippedScanPath(const QString &absolutePath, bool skipWhatsApp);

// True for bytes that decode as UTF-8 without error.
bool isValidUtf8(const QByteArray &bytes);

} // namespace corvanta
