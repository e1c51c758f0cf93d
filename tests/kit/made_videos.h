#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace corvanta::testing {

// A real movie of a few seconds (ffmpeg's test pattern, MPEG-4 video) in the container
// the extension names ("avi", "mp4", "mov", "mkv"), with a position tag where the
// container keeps one; none when ffmpeg is absent.
inline std::optional<QByteArray> madeVideo(const QString &extension, const QString &location = {})
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        return std::nullopt;
    QTemporaryDir folder;
    const QString out = folder.filePath(QStringLiteral("movie.") + extension);
    QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("testsrc2=duration=3:size=320x240:rate=25"), QStringLiteral("-c:v"), QStringLiteral("mpeg4")};
    if (!location.isEmpty())
        arguments << QStringLiteral("-metadata") << QStringLiteral("location=") + location;
    arguments << QStringLiteral("-y") << out;
    QProcess process;
    process.start(ffmpeg, arguments);
    if (!process.waitForFinished(120'000) || process.exitCode() != 0)
        return std::nullopt;
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace corvanta::testing
