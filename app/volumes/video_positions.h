#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"

namespace corvanta {

// The result of one run of the video tool; a run past its time limit gives
// exit code -1, empty output and the error "timeout".
struct ToolRunOutcome {
    int exitCode = -1;
    QByteArray output;
    QString error;
};

// Runs the tool with an argument list (no shell) and kills it when it has not finished
// after timeoutMs on the app clock.
QCoro::Task<ToolRunOutcome> runToolWithTimeout(QString program, QStringList arguments, qint64 timeoutMs);

// The position in ffprobe's JSON: the first of the container tags "location",
// "location-eng", "com.apple.quicktime.location.ISO6709" read as ISO 6709; none when
// absent, unreadable, off the globe, or exactly 0, 0.
std::optional<std::pair<double, double>> positionFromFfprobeOutput(const QByteArray &output);

// The tool's path on PATH (Debian's ffmpeg package), kept once found.
class FfprobeLocator final {
public:
    FfprobeLocator() = default;
    std::optional<QString> find();
    void forget() { m_path.reset(); }

private:
    std::optional<QString> m_path;
    Q_DISABLE_COPY_MOVE(FfprobeLocator)
};

constexpr qint64 kVideoToolTimeoutMs = 10'000;

} // namespace corvanta

namespace corvanta {

class SqlExecutor;

// What the video-position pass needs around it.
struct VideoPositionScope {
    const SqlExecutor *catalogue = nullptr;
    std::function<bool()> homeExists;
    VolumeRootMap volumeRoots;
    std::function<void()> refreshPinsInBackground;
};

// Fills lat/lng of videos without a position from their container's location tag.
// A fingerprint whose file gave no position is not probed again by this reader (one
// per program run), so the pass after every phone merge costs only new videos.
class VideoPositionReader final {
public:
    VideoPositionReader() = default;
    QCoro::Task<> readVideoLocations(VideoPositionScope scope);
    FfprobeLocator &locator() { return m_locator; }

private:
    FfprobeLocator m_locator;
    QSet<QString> m_probedWithoutPosition;
    Q_DISABLE_COPY_MOVE(VideoPositionReader)
};

} // namespace corvanta
