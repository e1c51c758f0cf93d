/*
 * Turns paths, byte counts, capture times and file fingerprints into the labels and loopback
 * addresses of the duplicate review, and key presses into list positions. The path helpers build
 * on one splitter, the tile line joins the size and time texts, and both address functions share
 * one builder. Nothing here remembers earlier calls, so the functions can be called in any order.
 */
#include "search/duplicate_review_text.h"

#include <QDateTime>
#include <QKeyEvent>

#include <cmath>

#include "core/format_bytes.h"
#include "core/loopback_endpoint.h"

namespace corvanta {

QStringList pathPieces(const QString &path)
{
    QStringList pieces;
    qsizetype start = 0;
    // The index runs one past the last character so that the final piece is closed as well; the
    // size test must come first, or at() would read out of range. "/a//b" gives "a" and "b".
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path.at(i) == u'/' || path.at(i) == u'\\') {
            if (i > start)
                pieces << path.mid(start, i - start);
            start = i + 1;
        }
    }
    return pieces;
}

QString lastPathComponent(const QString &path)
{
    const QStringList pieces = pathPieces(path);
    return pieces.isEmpty() ? QString() : pieces.last();
}

QString folderLabel(const QString &path, const QString &other)
{
    const QStringList parts = pathPieces(path);
    if (parts.isEmpty())
        return path;
    // Requires n to be no larger than the number of pieces; both uses below ensure it.
    const auto tail = [](const QStringList &pieces, qsizetype n) { return pieces.mid(pieces.size() - n).join(u'/'); };
    if (other != path) {
        const QStringList otherParts = pathPieces(other);
        for (qsizetype n = 4; n < parts.size(); ++n) {
            // When the other path has fewer than n pieces this stays empty, and an empty optional
            // differs from every string, so the longer path gets its own tail. For "/r/x/a/b/c/d"
            // against "/r/y/a/b/c/d", four pieces are equal and five give "x/a/b/c/d".
            const std::optional<QString> otherTail
                = n <= otherParts.size() ? std::optional<QString>(tail(otherParts, n)) : std::nullopt;
            const QString own = tail(parts, n);
            if (own != otherTail)
                return own;
        }
    }
    return tail(parts, qMin<qsizetype>(4, parts.size()));
}

bool isVideoName(const QString &name)
{
    static const QStringList videos
        = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("mkv"),
            QStringLiteral("m4v"), QStringLiteral("wmv"), QStringLiteral("flv"), QStringLiteral("3gp")};
    const qsizetype dot = name.lastIndexOf(u'.');
    return videos.contains((dot < 0 ? name : name.mid(dot + 1)).toLower());
}

// The unit is chosen before rounding, so 1048575 bytes reads "1024 KB", not "1 MB".
QString formatSize1024(qint64 bytes)
{
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * 1024;
    constexpr qint64 gib = mib * 1024;
    if (bytes >= gib)
        return formatDecimalHalfUp(double(bytes) / double(gib), 1) + QStringLiteral(" GB");
    if (bytes >= mib)
        return formatDecimalHalfUp(double(bytes) / double(mib), 0) + QStringLiteral(" MB");
    if (bytes >= kib)
        return formatDecimalHalfUp(double(bytes) / double(kib), 0) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

QString closeShotSizeText(qint64 bytes)
{
    constexpr qint64 mib = 1024 * 1024;
    if (bytes < mib)
        return formatDecimalHalfUp(double(bytes) / 1024.0, 0) + QStringLiteral(" KB");
    return formatDecimalHalfUp(double(bytes) / double(mib), 1) + QStringLiteral(" MB");
}

QString closeShotTimeText(qint64 capturedAtMs)
{
    if (capturedAtMs <= 0)
        return {};
    return QDateTime::fromMSecsSinceEpoch(capturedAtMs).toLocalTime().toString(QStringLiteral("dd/MM  HH:mm:ss"));
}

QString closeShotInfoLine(qint64 bytes, qint64 capturedAtMs)
{
    return closeShotSizeText(bytes) + QString::fromUtf8("  ·  ") + closeShotTimeText(capturedAtMs);
}

namespace {
// The route must already end in its "id=", because the encoded hash follows directly: "a&b" goes
// in as "a%26b".
QUrl loopbackUrl(const QString &origin, const char *route, const QString &hash)
{
    const QString text = origin + QLatin1String(route) + QString::fromLatin1(QUrl::toPercentEncoding(hash))
        + QLatin1Char('&') + QLatin1String(kLoopbackSecretParameter) + QLatin1Char('=') + loopbackSecret();
    // StrictMode keeps the escapes exactly as written.
    return QUrl(text, QUrl::StrictMode);
}
} // namespace

QUrl loopbackThumbnailUrl(const QString &origin, const QString &hash)
{
    return loopbackUrl(origin, "/thumbnail?id=", hash);
}

QUrl loopbackImageUrl(const QString &origin, const QString &hash)
{
    return loopbackUrl(origin, "/image?id=", hash);
}

QString defaultLoopbackOrigin()
{
    return loopbackOrigin();
}

std::optional<int> scrollListByKey(const QKeyEvent &event, const ListScroll &scroll)
{
    if (event.type() != QEvent::KeyPress || !scroll.attached)
        return std::nullopt;
    double delta = 0;
    switch (event.key()) {
    case Qt::Key_Down:
        delta = kListKeyStep;
        break;
    case Qt::Key_Up:
        delta = -kListKeyStep;
        break;
    case Qt::Key_PageDown:
        delta = 0.9 * scroll.visibleHeight;
        break;
    case Qt::Key_PageUp:
        delta = -0.9 * scroll.visibleHeight;
        break;
    default:
        return std::nullopt;
    }
    // With offset 100 and height 405, Page Down gives 464.5, rounded to 465.
    const int target = int(std::lround(scroll.offset + delta));
    // qBound needs ordered limits, so a maximum below the minimum is raised to it. At either end
    // the key still yields a position, not none.
    return qBound(scroll.minimum, target, qMax(scroll.minimum, scroll.maximum));
}

} // namespace corvanta
