#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <optional>

class QKeyEvent;

namespace corvanta {

// The non-empty pieces of a path split at "/" and at the backslash.
QStringList pathPieces(const QString &path);
// The last of those pieces; empty when there is none.
QString lastPathComponent(const QString &path);

// A short label of a folder that tells it apart from the other folder of its pair:
// the last four pieces, or as many more as it takes to differ.
QString folderLabel(const QString &path, const QString &other);

// The name ends in one of the video extensions (any letter case).
bool isVideoName(const QString &name);

// Bytes with 1024-based units: "1023 B", "3 KB", "12 MB", "1.3 GB" (halves up).
QString formatSize1024(qint64 bytes);
// A close-shot tile's size: "1024 KB" below 1048576 bytes, else "1.0 MB" (halves up).
QString closeShotSizeText(qint64 bytes);
// A capture time as local "dd/MM  HH:mm:ss"; empty for 0 or less.
QString closeShotTimeText(qint64 capturedAtMs);
// The tile's size and time line: size, "  ·  ", time.
QString closeShotInfoLine(qint64 bytes, qint64 capturedAtMs);

// The loopback server's address of a file's thumbnail or full image, with the run's
// loopback secret. The fingerprint comes from phones, so it goes in as one query
// component: "&", "#" or "?" in it cannot add a parameter or cut the id short.
QUrl loopbackThumbnailUrl(const QString &origin, const QString &hash);
QUrl loopbackImageUrl(const QString &origin, const QString &hash);
// Where the loopback server listens: the port it bound, unless a test moves it.
QString defaultLoopbackOrigin();

// A pair list's scroll position as the keyboard moves it.
struct ListScroll {
    bool attached = false;
    int offset = 0;
    int minimum = 0;
    int maximum = 0;
    int visibleHeight = 0;
};
inline constexpr int kListKeyStep = 60;
// Arrows move 60 points, page keys 0.9 of the visible height, clamped to the list;
// none when the event is not for the list (key up, other keys, no position).
std::optional<int> scrollListByKey(const QKeyEvent &event, const ListScroll &scroll);

} // namespace corvanta
