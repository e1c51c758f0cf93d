#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"
#include "map/thumbnail_host.h"
#include "map/thumbnail_makers.h"
#include "map/thumbnailer_pool.h"
#include "platform/clock.h"

namespace corvanta {

// The pass's disk tests. They run on a worker thread, so a hung disk never stalls
// the screen; tests replace them.
class ThumbnailFileProbe {
public:
    virtual ~ThumbnailFileProbe() = default;
    virtual bool exists(const QString &path) const;
    // None when the file is not (or no longer) there.
    virtual std::optional<qint64> length(const QString &path) const;
};

// The counts of one pass, as its closing line prints them.
struct ThumbnailPassCounts {
    qint64 generated = 0;
    qint64 present = 0;
    qint64 failed = 0;
    qint64 notYetPresent = 0;
    qint64 phoneOnly = 0;
    qint64 excludedType = 0;
    qint64 tooBig = 0;
    qint64 noFfmpeg = 0;
    qint64 failedForGood = 0;
    // Not-yet-present files with a copy on a disk that is connected now: only these
    // call for a retry.
    qint64 waitingOnReachable = 0;
    qint64 total() const
    {
        return generated + present + failed + notYetPresent + phoneOnly + excludedType + tooBig + noFfmpeg
            + failedForGood;
    }
};

// The thumbnail cache, its makers, the background pass, its automatic start and
// the visible-area run. Owns their state; others read it through the accessors.
class ThumbnailService final {
    Q_DISABLE_COPY_MOVE(ThumbnailService)
public:
    explicit ThumbnailService(ThumbnailHost &host);
    ~ThumbnailService();

    // State.
    const std::optional<QString> &thumbnailDir() const { return m_thumbnailDir; }
    const QSet<QString> &createdThumbnailSubdirs() const { return m_createdThumbnailSubdirs; }
    const std::optional<QString> &ffmpegPath() const { return m_ffmpegPath; }
    bool thumbnailsRunning() const { return m_thumbnailsRunning; }
    bool thumbnailBatchActive() const { return m_thumbnailBatchActive; }
    bool thumbnailsCancelRequested() const { return m_thumbnailsCancelRequested; }
    qint64 thumbnailProgress() const { return m_thumbnailProgress; }
    qint64 thumbnailTotal() const { return m_thumbnailTotal; }
    const std::optional<QString> &thumbnailCurrentName() const { return m_thumbnailCurrentName; }
    int thumbnailCountdown() const { return m_thumbnailCountdown; }
    bool countdownTicking() const { return m_thumbnailCountdownTimer.isActive(); }
    qint64 thumbRefreshCounter() const { return m_thumbRefreshCounter; }
    bool refreshPending() const { return m_thumbnailRefreshTimer.isActive(); }
    const std::optional<QString> &thumbnailStatusText() const { return m_thumbnailStatusText; }
    bool retryPending() const { return m_thumbnailRetryTimer.isActive(); }
    qint64 visibleThumbsGeneration() const { return m_visibleThumbsGeneration; }
    const ThumbnailPassCounts &lastPassCounts() const { return m_lastCounts; }

    // Cache.
    // The cache file of a fingerprint, its sub-folder made sure of once per run.
    // Throws for a fingerprint that would leave the cache, and on folder errors.
    QCoro::Task<QString> thumbnailPathFor(QString fingerprint);
    QCoro::Task<> clearThumbnailCache();
    QCoro::Task<std::optional<QString>> findFfmpeg();
    ThumbnailMakers &makers() { return *m_makers; }
    ThumbnailerPool &pool() { return m_pool; }

    // Background pass.
    QCoro::Task<> preGenerateThumbnails();
    QCoro::Task<> scheduleAutoThumbnails();
    void thumbnailCountdownTick();
    // The banner's buttons and the backup-now command.
    void clearThumbnailCountdown();
    void cancelCountdown();
    void cancelRetry();
    void requestStop();
    // The banner's start-now button.
    void startNow();
    QCoro::Task<> countThumbnailFailure(QString fingerprint, QString name, QString path);
    void ensureThumbnailRefreshTimer();
    void bumpThumbRefresh();

    // Map area.
    QCoro::Task<> pregenerateVisibleThumbnails(QList<MapPin> pins);

    // Timers end with the home screen; workers with the program.
    void dispose();

    // Seams.
    void setFileProbe(std::shared_ptr<const ThumbnailFileProbe> probe) { m_probe = std::move(probe); }
    // Replaces the maker the pass and the visible-area run use (tests).
    using JobMaker = std::function<QCoro::Task<bool>(QString source, QString destination, int size)>;
    void setJobMaker(JobMaker maker) { m_jobMaker = std::move(maker); }
    void setFfmpegSearch(std::function<std::optional<QString>()> search) { m_ffmpegSearch = std::move(search); }
    // Where a pin's file is now (an absolute path that exists), empty when nowhere; the
    // visible-area run asks it for pins whose path is a stored one.
    using PathResolver = std::function<QCoro::Task<QString>(MapPin pin)>;
    void setPathResolver(PathResolver resolver) { m_pathResolver = std::move(resolver); }

private:
    // Tests put the state in a given shape without running a pass.
    friend struct ThumbnailServiceProbe;
    struct PassFile;
    struct Job;
    QCoro::Task<> runPass(ThumbnailPassCounts &counts, qint64 &fileCount, bool &selectionDone);
    QCoro::Task<bool> runShellThumbnailJob(Job job);
    void setStatusText(std::optional<QString> text);

    ThumbnailHost &m_host;
    ThumbnailerPool m_pool;
    std::unique_ptr<ThumbnailMakers> m_makers;
    std::shared_ptr<const ThumbnailFileProbe> m_probe;
    JobMaker m_jobMaker;
    std::function<std::optional<QString>()> m_ffmpegSearch;
    PathResolver m_pathResolver;

    std::optional<QString> m_thumbnailDir;
    QSet<QString> m_createdThumbnailSubdirs;
    std::optional<QString> m_ffmpegPath;
    bool m_thumbnailsRunning = false;
    bool m_thumbnailBatchActive = false;
    bool m_thumbnailsCancelRequested = false;
    qint64 m_thumbnailProgress = 0;
    qint64 m_thumbnailTotal = 0;
    std::optional<QString> m_thumbnailCurrentName;
    int m_thumbnailCountdown = 0;
    Timer m_thumbnailCountdownTimer;
    qint64 m_thumbRefreshCounter = 0;
    Timer m_thumbnailRefreshTimer;
    std::optional<QString> m_thumbnailStatusText;
    Timer m_statusClearTimer;
    Timer m_thumbnailRetryTimer;
    qint64 m_visibleThumbsGeneration = 0;
    ThumbnailPassCounts m_lastCounts;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Where the app finds its thumbnailer: beside the running program.
QString defaultThumbnailerProgram();

constexpr qint64 kThumbnailRetryMs = 180'000;
constexpr qint64 kThumbnailRefreshMs = 15'000;
constexpr qint64 kThumbnailStatusMs = 8'000;
constexpr qint64 kVisibleMakerWaitMs = 8'000;
constexpr qint64 kAutoThumbHoldMs = 43'200'000;
constexpr qint64 kStaleCacheTemporaryMs = 2 * 3'600'000;

} // namespace corvanta
