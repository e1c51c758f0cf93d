/*
 * Makes and keeps the small preview images of catalogued files and starts the background work that
 * fills their cache. An automatic start runs from a countdown to a pass that selects copies from
 * the catalogue, tests them on disk in groups, sorts out what cannot or need not be made, and then
 * runs the remaining jobs four at a time. A second path makes previews one by one for the pins now
 * on the map and gives way as soon as a newer call comes in. Both paths share the ffmpeg lookup,
 * the cache folder and the makers, and timers and coroutines check that the home screen still
 * exists before redrawing it.
 */
#include "map/thumbnails.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "map/thumbnail_paths.h"
#include "volumes/media_kinds.h"

namespace corvanta {

namespace {

// One row comes back per copy, not per file, and the outer order says nothing about the copies of
// one file. Their preference is in rn: copies without a volume or on a non-backup volume come
// before backups, then copies whose volume root matches the bound pattern. A copy without a volume
// has a NULL root, which fails the LIKE and takes the ELSE branch. Files without a creation time
// go last, the rest newest first.
const QString kSelection = QStringLiteral(
    "SELECT mf.hash as id, mf.media_type, mf.created_at, fc.path, fc.volume_id, v.scan_from, v.root_path, "
    "ROW_NUMBER() OVER (PARTITION BY mf.id ORDER BY CASE WHEN fc.volume_id IS NULL THEN 0 "
    "WHEN v.is_backup = 0 THEN 0 ELSE 1 END, CASE WHEN v.root_path LIKE ? THEN 0 ELSE 1 END) as rn "
    "FROM files mf JOIN copies fc ON fc.file_id = mf.id LEFT JOIN volumes v ON v.id = fc.volume_id "
    "WHERE fc.status IN (0,1) AND fc.path != '' AND fc.path NOT LIKE '/storage/%' AND fc.path NOT LIKE '/sdcard/%' "
    "ORDER BY CASE WHEN mf.created_at IS NULL THEN 1 ELSE 0 END, mf.created_at DESC");

// Files of the pass whose disk tests run together on a worker thread.
constexpr int kProbeGroup = 32;
// Equal to the default passWorkers of ThumbnailerLimits, so one group can fill the Pass lane
// without any job of the group waiting for a worker.
constexpr int kJobGroup = 4;
// 2 GiB for a file whose kind is video; the next constant is 200 MiB for the other kinds. The test
// is strictly greater, so a file of exactly the limit still gets its job.
constexpr qint64 kVideoLimit = 2147483648LL;
constexpr qint64 kOtherLimit = 209715200LL;

QString clockText()
{
    return clock().localNow().toString(QStringLiteral("HH:mm:ss"));
}

// Skips empty pieces, so "a/b/" gives "b", where lastPiece gives an empty string. Both slash and
// backslash separate, and an empty path gives an empty string.
QString lastNonEmptyPiece(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList pieces = path.split(separators, Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last();
}

// Keeps empty pieces, so a path ending in a separator gives an empty name. countThumbnailFailure
// does nothing for an empty name.
QString lastPiece(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList pieces = path.split(separators);
    return pieces.isEmpty() ? QString() : pieces.last();
}

// Expects the extension in lower case and without its dot, as runPass prepares it; "MP3" or ".mp3"
// would not match.
bool isExcludedExtension(const QString &extension)
{
    static const QSet<QString> excluded{QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("opus"),
        QStringLiteral("ogg"), QStringLiteral("wav"), QStringLiteral("aac"), QStringLiteral("flac"),
        QStringLiteral("wma"), QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"),
        QStringLiteral("xlsx"), QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odt"),
        QStringLiteral("ods"), QStringLiteral("odp"), QStringLiteral("csv"), QStringLiteral("txt"),
        QStringLiteral("rtf")};
    return excluded.contains(extension);
}

// The column may hold text or a number. Text is passed on unchanged, while 0 to 3 map to names; a
// missing column, NULL, another type or another number gives "other". In runPass only "audio"
// (left out) and "video" (larger size limit) change what happens to a file.
QString mediaKindOfValue(const SqlValue *value)
{
    if (!value || value->isNull())
        return QStringLiteral("other");
    if (value->isText())
        return value->text();
    if (!value->isInteger())
        return QStringLiteral("other");
    switch (value->integer()) {
    case 0:
        return QStringLiteral("photo");
    case 1:
        return QStringLiteral("video");
    case 2:
        return QStringLiteral("audio");
    case 3:
        return QStringLiteral("document");
    default:
        return QStringLiteral("other");
    }
}

// Resolves with the maker's answer, or false once the wait is over; the maker runs on.
QCoro::Task<> forwardAnswer(QCoro::Task<bool> task, std::function<void(bool)> finish)
{
    bool made = false;
    try {
        made = co_await std::move(task);
    } catch (...) {
        // A throwing maker counts as one that made nothing. Finish is then still called, so
        // waitAtMost gets its answer at once instead of sitting out the limit.
        made = false;
    }
    finish(made);
}

// Races the task against a timer; the first to call finish decides the result. With a limit of
// 1000 ms, a maker done after 300 ms gives its own answer, and one done after 1500 ms has already
// been answered with false.
QCoro::Task<bool> waitAtMost(QCoro::Task<bool> task, qint64 ms)
{
    // Promise and flag are shared because the maker may end after this coroutine has returned; its
    // late call to finish then still finds both alive.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    auto done = std::make_shared<bool>(false);
    std::function<void(bool)> finish = [promise, done](bool made) {
        // Only the first answer may reach the promise. Without this flag the loser of the race
        // would try to finish the promise a second time.
        if (*done)
            return;
        *done = true;
        promise->addResult(made);
        promise->finish();
    };
    Timer limit;
    limit.startSingleShot(ms, [finish] { finish(false); });
    runDetached(forwardAnswer(std::move(task), finish));
    QFuture<bool> answer = promise->future();
    const bool made = co_await answer;
    co_return made;
}

} // namespace

bool ThumbnailFileProbe::exists(const QString &path) const
{
    return QFileInfo::exists(path);
}

// Tells a missing file (no value) from an empty one (0). runPass needs the difference: a missing
// source waits for a later pass, while an empty cache file counts as no thumbnail.
std::optional<qint64> ThumbnailFileProbe::length(const QString &path) const
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    return info.size();
}

QString defaultThumbnailerProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/corvanta-thumbnailer");
}

// One entry per fingerprint, with a row for each known copy. Once runPass has sorted the rows by
// rank, the first copy found on disk is the preferred one.
struct ThumbnailService::PassFile {
    struct Row {
        QString path;
        std::optional<qint64> volumeId;
        std::optional<QString> scanFrom;
        std::optional<QString> rootPath;
        qint64 rank = 0;
    };
    QString fingerprint;
    QString kind;
    QList<Row> rows;
};

// Work left after the sorting in runPass: the source existed when it was tested and the thumbnail
// path is already resolved. The name serves the failure record.
struct ThumbnailService::Job {
    QString fingerprint;
    QString name;
    QString source;
    QString thumbnail;
};

namespace {

// What the disk said about one file of the pass, in the order the pass asks.
struct FileFacts {
    // The fingerprint gives no path inside the cache. The probe stops there, so the other fields
    // keep their defaults, and the file is counted as failed without a failure being stored.
    bool cacheRefused = false;
    bool cachePresent = false;
    // At least one copy has a path that belongs to this computer. If none has, the file is counted
    // as being on the phone only.
    bool anyLocal = false;
    // At least one local copy has no volume or sits on a volume present in the root map. A file
    // that was not found is worth a retry only in that case; one on an absent disk is not.
    bool anyReachable = false;
    QString foundPath;
    // The last copy path examined, found or not. It supplies a name for the log when no copy
    // exists on disk.
    QString lastAbsolute;
    std::optional<qint64> foundLength;
    // A second look at the cache after the source was found, since pregenerateVisibleThumbnails
    // may have written the same thumbnail in the meantime.
    bool presentAfterAll = false;
};

} // namespace

ThumbnailService::ThumbnailService(ThumbnailHost &host)
    : m_host(host)
    , m_pool(defaultThumbnailerProgram())
    , m_probe(std::make_shared<ThumbnailFileProbe>())
{
    // The makers get the lookup as a callback, so they share the path findFfmpeg has kept instead
    // of searching on their own.
    m_makers = std::make_unique<ThumbnailMakers>(m_pool, [this] { return findFfmpeg(); });
}

ThumbnailService::~ThumbnailService()
{
    *m_alive = false;
    // The alive flag must be false before this call: stopping answers the running jobs as failed,
    // which can resume a pass waiting on them, and preGenerateThumbnails must then see that the
    // service is going away.
    m_pool.stop();
}

// Leaves the retry and status timers running; their callbacks check homeExists() first and do
// nothing once the home screen is gone.
void ThumbnailService::dispose()
{
    m_thumbnailCountdownTimer.stop();
    m_thumbnailRefreshTimer.stop();
}

// Gives the cache path and makes sure its subfolder exists. Errors are thrown and reach the caller
// at its co_await: pregenerateVisibleThumbnails skips the pin, whereas in runPass the exception
// ends the pass.
QCoro::Task<QString> ThumbnailService::thumbnailPathFor(QString fingerprint)
{
    if (!isCacheSafeFingerprint(fingerprint))
        throw std::runtime_error("thumbnail id refused: it would leave the cache");
    if (!m_thumbnailDir)
        m_thumbnailDir = thumbnailCacheFolder();
    const QString name = thumbnailSubfolderName(fingerprint);
    // Remembers the subfolders already seen, so the disk is asked once for each and not once per
    // file.
    if (!m_createdThumbnailSubdirs.contains(name)) {
        const QString folder = *m_thumbnailDir + QLatin1Char('/') + name;
        if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
            throw std::runtime_error(("cannot create " + folder).toStdString());
        m_createdThumbnailSubdirs.insert(name);
    }
    // The optional is dereferenced without a test; this relies on the fingerprint check at the top
    // having refused ids that give no cache path.
    co_return *thumbnailFileIn(*m_thumbnailDir, fingerprint);
}

QCoro::Task<> ThumbnailService::clearThumbnailCache()
{
    const QString folder = thumbnailCacheFolder();
    // Removal can take long on a full cache, so it runs on a worker thread. A folder that does not
    // exist counts as success and is not created here.
    QFuture<bool> cleared = QtConcurrent::run([folder] {
        QDir dir(folder);
        if (!dir.exists())
            return true;
        return dir.removeRecursively() && QDir().mkpath(folder);
    });
    const bool ok = co_await cleared;
    if (m_host.homeExists()) {
        const QString text = m_host.thumbnailsClearedText();
        m_host.redraw([this, text] {
            ++m_thumbRefreshCounter;
            // A new generation makes a running pregenerateVisibleThumbnails stop at its next pin.
            ++m_visibleThumbsGeneration;
            m_thumbnailStatusText = text;
        });
        m_statusClearTimer.startSingleShot(kThumbnailStatusMs, [this] {
            if (m_host.homeExists())
                m_host.redraw([this] { m_thumbnailStatusText.reset(); });
        });
    }
    if (!ok)
        throw std::runtime_error("the thumbnail cache could not be emptied");
}

// Keeps a hit for the life of the service but never a miss: while ffmpeg is absent each call
// searches again, so one installed later is found without a restart. A search function, if set,
// replaces the lookup in PATH.
QCoro::Task<std::optional<QString>> ThumbnailService::findFfmpeg()
{
    if (m_ffmpegPath) {
        const std::optional<QString> kept = m_ffmpegPath;
        co_return kept;
    }
    const QString found = m_ffmpegSearch ? m_ffmpegSearch().value_or(QString())
                                         : QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (found.isEmpty())
        co_return std::nullopt;
    m_ffmpegPath = found;
    co_return found;
}

void ThumbnailService::setStatusText(std::optional<QString> text)
{
    m_host.redraw([this, text] { m_thumbnailStatusText = text; });
}

void ThumbnailService::clearThumbnailCountdown()
{
    m_host.redraw([this] { m_thumbnailCountdown = 0; });
}

void ThumbnailService::cancelCountdown()
{
    m_thumbnailCountdownTimer.stop();
}

void ThumbnailService::cancelRetry()
{
    m_thumbnailRetryTimer.stop();
}

// Sets a flag and does not wait. runPass reads it between files and between groups, so up to four
// jobs already started still run to their end. The next pass clears the flag when it begins.
void ThumbnailService::requestStop()
{
    m_host.redraw([this] { m_thumbnailsCancelRequested = true; });
}

// The countdown is stopped first, so that its tick does not ask for a second start. If a pass is
// already running, preGenerateThumbnails returns at once.
void ThumbnailService::startNow()
{
    m_thumbnailCountdownTimer.stop();
    clearThumbnailCountdown();
    runDetached(preGenerateThumbnails());
}

void ThumbnailService::bumpThumbRefresh()
{
    ++m_thumbRefreshCounter;
}

void ThumbnailService::ensureThumbnailRefreshTimer()
{
    // Calls made while the timer is pending are merged into one refresh. Restarting it instead
    // would push the refresh back for as long as new thumbnails keep coming.
    if (m_thumbnailRefreshTimer.isActive())
        return;
    m_thumbnailRefreshTimer.startSingleShot(kThumbnailRefreshMs, [this] {
        if (m_host.homeExists())
            m_host.redraw([this] { bumpThumbRefresh(); });
    });
}

// Decides whether a pass should start by itself, and if so starts the countdown. It gives up when
// a pass is running, when the stored file count equals the rows of the files table, or when the
// last idle check is more recent than the hold time.
QCoro::Task<> ThumbnailService::scheduleAutoThumbnails()
{
    // Earlier timers are dropped before the tests, so a new call replaces a pending retry or
    // countdown and never adds a second one.
    m_thumbnailRetryTimer.stop();
    m_thumbnailCountdownTimer.stop();
    if (m_thumbnailsRunning)
        co_return;
    // Holding the shared pointer keeps the database object alive across the awaits below.
    const std::shared_ptr<CatalogueDatabase> db = m_host.catalogue();
    const SettingsStore *settings = m_host.settings();
    if (!db || !settings)
        co_return;
    const std::optional<qint64> idleCount = co_await settings->getLocalIntSetting(*db, settingsKey::thumbIdleFileCount);
    if (idleCount) {
        const CustomSelect counting = customSelect(*db, QStringLiteral("SELECT COUNT(*) as cnt FROM files"));
        QCoro::Task<std::vector<ResultRow>> selecting = selectRows(counting);
        const std::vector<ResultRow> rows = co_await std::move(selecting);
        // An empty result becomes -1, which cannot equal a real file count, so the automatic start
        // is not skipped because of it.
        const qint64 count = rows.empty() ? -1 : readColumn<qint64>(rows.front(), u"cnt");
        if (count == *idleCount) {
            log(QStringLiteral("[AutoThumb] Nessun file nuovo da ") + QString::number(*idleCount)
                + QStringLiteral(" — salto avvio automatico"));
            co_return;
        }
    }
    const std::optional<qint64> checkedAt = co_await settings->getLocalIntSetting(*db, settingsKey::thumbIdleCheckedAt);
    if (checkedAt && clock().epochMs() - *checkedAt < kAutoThumbHoldMs) {
        log(QStringLiteral("[AutoThumb] Ultima scansione completa meno di 12h fa — salto avvio automatico"));
        co_return;
    }
    // The home screen may have gone away during the awaits above, so it is tested again before the
    // redraw and the timer.
    if (!m_host.homeExists())
        co_return;
    m_host.redraw([this] { m_thumbnailCountdown = 2; });
    m_thumbnailCountdownTimer.startPeriodic(1'000, [this] { thumbnailCountdownTick(); });
}

// Runs once a second. From 2, the first tick lowers the count to 1 and the second starts the pass,
// about two seconds after scheduling.
void ThumbnailService::thumbnailCountdownTick()
{
    if (!m_host.homeExists() || m_thumbnailsRunning) {
        m_thumbnailCountdownTimer.stop();
        if (m_host.homeExists())
            clearThumbnailCountdown();
        return;
    }
    if (m_thumbnailCountdown > 1) {
        m_host.redraw([this] { --m_thumbnailCountdown; });
        return;
    }
    // Returns with the timer still running and the count still at 1, so the start is tried again
    // each second until sync, backup and mirror are all idle.
    if (m_host.phoneSyncActive() || m_host.backupRunning() || m_host.mirrorRunning())
        return;
    m_thumbnailCountdownTimer.stop();
    clearThumbnailCountdown();
    log(QStringLiteral("[AutoThumb] Avvio automatico miniature dopo conto alla rovescia"));
    runDetached(preGenerateThumbnails());
}

// Adds one to the stored failure count of a file and reports an issue from the third failure on.
// With 2 stored, this call writes 3 and adds the issue; runPass leaves the file out from then on.
QCoro::Task<> ThumbnailService::countThumbnailFailure(QString fingerprint, QString name, QString path)
{
    if (fingerprint.isEmpty() || name.isEmpty())
        co_return;
    const std::shared_ptr<CatalogueDatabase> db = m_host.catalogue();
    const SettingsStore *settings = m_host.settings();
    if (!db || !settings)
        co_return;
    const std::string key = fingerprint.toStdString();
    qint64 count = 0;
    // The captured references point to locals in this coroutine's frame. They stay valid because
    // the update is awaited before the function ends, and count holds its new value only after
    // that await.
    std::function<void(nlohmann::ordered_json &)> bump = [&key, &count](nlohmann::ordered_json &counts) {
        const auto it = counts.find(key);
        // A missing entry or one that is not an integer counts as 0, so a damaged value restarts
        // the count instead of throwing.
        const qint64 before = it != counts.end() && it->is_number_integer() ? it->get<qint64>() : 0;
        count = before + 1;
        counts[key] = count;
    };
    QCoro::Task<nlohmann::ordered_json> update
        = settings->updateLocalJsonSetting(*db, settingsKey::fileFailCounts, nlohmann::ordered_json::object(), bump);
    co_await std::move(update);
    if (count >= 3)
        co_await m_host.addFileIssue(fingerprint, name, path, QStringLiteral("pregenFail"));
}

QCoro::Task<bool> ThumbnailService::runShellThumbnailJob(Job job)
{
    // The subfolder may have disappeared since thumbnailPathFor noted it, for example when the
    // cache was cleared, and that function does not look at the disk twice.
    QDir().mkpath(QFileInfo(job.thumbnail).absolutePath());
    if (m_jobMaker) {
        const bool made = co_await m_jobMaker(job.source, job.thumbnail, 200);
        co_return made;
    }
    const bool made = co_await m_makers->makeShellThumbnail(job.source, job.thumbnail, 200, ThumbnailerLane::Pass);
    co_return made;
}

// Wraps runPass with the state the screen shows: it sets the running flag, keeps any error,
// records an idle result, resets the flags, refreshes the pins and rethrows the error last.
// Throwing earlier would leave the running flag set and block every later pass.
QCoro::Task<> ThumbnailService::preGenerateThumbnails()
{
    if (m_thumbnailsRunning)
        co_return;
    // A copy of the shared flag outlives the service, so it can be read after an await even when
    // the members no longer can.
    const std::shared_ptr<bool> alive = m_alive;
    co_await findFfmpeg();
    m_host.redraw([this] {
        m_thumbnailsRunning = true;
        m_thumbnailsCancelRequested = false;
        m_thumbnailProgress = 0;
        m_thumbnailTotal = 0;
        m_thumbnailCurrentName.reset();
    });

    // Passed by reference, so the numbers reached before an error are still there for
    // m_lastCounts.
    ThumbnailPassCounts counts;
    qint64 fileCount = 0;
    bool selectionDone = false;
    std::exception_ptr error;
    try {
        co_await runPass(counts, fileCount, selectionDone);
    } catch (...) {
        error = std::current_exception();
    }
    if (!*alive)
        co_return;
    m_lastCounts = counts;
    const bool stopped = m_thumbnailsCancelRequested;

    // A pass an error ended has not seen the catalogue whole: it holds nothing back.
    if (!error && !stopped && counts.generated == 0 && counts.waitingOnReachable == 0) {
        const std::shared_ptr<CatalogueDatabase> db = m_host.catalogue();
        if (const SettingsStore *settings = m_host.settings(); db && settings) {
            // These two values are what scheduleAutoThumbnails tests. They are written only if
            // nothing was made and nothing reachable is awaited, so a pass that made 5 thumbnails
            // does not hold back the next automatic start.
            co_await settings->setLocalIntSetting(*db, settingsKey::thumbIdleFileCount, fileCount);
            co_await settings->setLocalIntSetting(*db, settingsKey::thumbIdleCheckedAt, clock().epochMs());
        }
        if (!*alive)
            co_return;
    }
    if (m_host.homeExists()) {
        const bool success = !stopped && !error;
        m_host.redraw([this, &counts, success] {
            m_thumbnailsRunning = false;
            m_thumbnailBatchActive = false;
            m_thumbnailCurrentName.reset();
            if (counts.generated > 0)
                ++m_thumbRefreshCounter;
            if (success) {
                m_thumbnailStatusText = m_thumbnailProgress < 1 ? QStringLiteral("✓ Miniature già aggiornate")
                                                                : QStringLiteral("✓ Miniature aggiornate (")
                        + QString::number(m_thumbnailProgress) + QStringLiteral(" file)");
            }
        });
        if (success) {
            m_statusClearTimer.startSingleShot(kThumbnailStatusMs, [this] {
                if (m_host.homeExists())
                    setStatusText(std::nullopt);
            });
        }
    } else {
        m_thumbnailsRunning = false;
        m_thumbnailBatchActive = false;
    }
    co_await m_host.refreshPins();
    if (error)
        std::rethrow_exception(error);
}

// Works in two stages. The first looks at all files and collects jobs, counting each file it
// leaves out under one reason; the second runs the jobs. A stop request ends either stage early,
// and the counts then cover fewer files than the total.
QCoro::Task<> ThumbnailService::runPass(ThumbnailPassCounts &counts, qint64 &fileCount, bool &selectionDone)
{
    const std::shared_ptr<CatalogueDatabase> db = m_host.catalogue();
    const SettingsStore *settings = m_host.settings();
    if (!db || !settings)
        throw std::runtime_error("the catalogue is not open");

    const QString cacheFolder = thumbnailCacheFolder();
    // Old temporary files are cleared from the cache before any new job starts, on a worker thread
    // because it goes through the disk.
    QFuture<int> sweep = QtConcurrent::run(removeStaleCacheTemporaries, cacheFolder, kStaleCacheTemporaryMs);
    co_await sweep;

    // The first character of the home folder plus a wildcard, so "/Users/x" gives "/%". It fills
    // the single placeholder of kSelection.
    const QString homeStart = homeDirectory().left(1) + QLatin1Char('%');
    const CustomSelect selection = customSelect(*db, kSelection, {SqlVariable::withString(homeStart)});
    QCoro::Task<std::vector<ResultRow>> selecting = selectRows(selection);
    const std::vector<ResultRow> rows = co_await std::move(selecting);
    QList<PassFile> files;
    QHash<QString, qsizetype> indexOf;
    for (const ResultRow &row : rows) {
        const QString id = readColumn<QString>(row, u"id");
        auto found = indexOf.find(id);
        // Rows are merged by hash, so two catalogue files with the same content become one entry
        // and one job. The list keeps the order of the query and the hash table only finds the
        // position; the first row seen decides the kind.
        if (found == indexOf.end()) {
            found = indexOf.insert(id, files.size());
            files.append(PassFile{id, mediaKindOfValue(row.find(u"media_type")), {}});
        }
        files[*found].rows.append(PassFile::Row{readColumn<QString>(row, u"path"),
            readOptionalColumn<qint64>(row, u"volume_id"), readOptionalColumn<QString>(row, u"scan_from"),
            readOptionalColumn<QString>(row, u"root_path"), readOptionalColumn<qint64>(row, u"rn").value_or(0)});
    }
    for (PassFile &file : files) {
        // Ranks are counted per catalogue file, so merged files can repeat them, as in 1, 2 and 1.
        // The stable sort turns that into 1, 1, 2 and leaves equal ranks in query order.
        std::stable_sort(file.rows.begin(), file.rows.end(),
            [](const PassFile::Row &a, const PassFile::Row &b) { return a.rank < b.rank; });
    }
    selectionDone = true;
    fileCount = files.size();
    const qint64 total = files.size();
    if (m_host.homeExists()) {
        m_host.redraw([this, total] {
            m_thumbnailTotal = total;
            m_thumbnailProgress = 0;
        });
    }
    log(QStringLiteral("[ThumbPreGen ") + clockText() + QStringLiteral("] Avvio: ") + QString::number(total)
        + QStringLiteral(" file"));

    const std::optional<QString> ffmpeg = co_await findFfmpeg();
    log(QStringLiteral("[ThumbPreGen] FFmpeg: ") + ffmpeg.value_or(QStringLiteral("NON TROVATO")));
    nlohmann::ordered_json failCounts = nlohmann::ordered_json::object();
    {
        const std::optional<QString> stored = co_await settings->getLocalSetting(*db, settingsKey::fileFailCounts);
        if (stored) {
            // Parsing without exceptions yields a discarded value for broken text. That is not an
            // object, so the pass goes on with no known failures.
            auto parsed = nlohmann::ordered_json::parse(stored->toStdString(), nullptr, false);
            if (parsed.is_object())
                failCounts = std::move(parsed);
        }
    }

    // One snapshot serves the whole pass, so a volume that appears while it runs is not taken into
    // account until the next one.
    const VolumeRootMap roots = m_host.volumeRoots();
    const std::shared_ptr<const ThumbnailFileProbe> probe = m_probe;
    QList<Job> jobs;
    qint64 looked = 0;

    // Counts one file as handled and writes a log line at each multiple of 500.
    const auto progressLine = [&](const QString &suffix) {
        ++m_thumbnailProgress;
        if (m_thumbnailProgress % 500 == 0) {
            log(QStringLiteral("[ThumbPreGen ") + clockText() + QStringLiteral("] ")
                + QString::number(m_thumbnailProgress) + QLatin1Char('/') + QString::number(total) + suffix);
            ensureThumbnailRefreshTimer();
        }
    };
    const auto presentSuffix = [&] {
        return QStringLiteral(" generati=") + QString::number(counts.generated) + QStringLiteral(" giàPresenti=")
            + QString::number(counts.present) + QStringLiteral(" saltati=") + QString::number(counts.failed);
    };

    for (qsizetype start = 0; start < files.size() && !m_thumbnailsCancelRequested; start += kProbeGroup) {
        const QList<PassFile> group = files.mid(start, kProbeGroup);
        // The captures are copies because the lambda runs on another thread; the shared pointer
        // also keeps the probe alive until the group is done. No member of the service is touched
        // in there.
        QFuture<QList<FileFacts>> probed = QtConcurrent::run([group, probe, roots, cacheFolder] {
            QList<FileFacts> all;
            for (const PassFile &file : group) {
                FileFacts facts;
                const std::optional<QString> cachePath = thumbnailFileIn(cacheFolder, file.fingerprint);
                if (!cachePath) {
                    facts.cacheRefused = true;
                    all.append(facts);
                    continue;
                }
                // A cache file of zero bytes counts as missing, so its thumbnail is made again.
                facts.cachePresent = probe->length(*cachePath).value_or(0) >= 1;
                if (facts.cachePresent) {
                    all.append(facts);
                    continue;
                }
                for (const PassFile::Row &row : file.rows) {
                    const QString absolute
                        = absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots);
                    facts.lastAbsolute = absolute;
                    // A volume's copy lies on this computer wherever its folder is (/data,
                    // a second disk); only a copy without a volume can be a phone's.
                    const bool volumeCopy = row.volumeId && isAcceptedScanRoot(absolute);
                    if (!volumeCopy && !isAbsoluteMacPath(absolute))
                        continue;
                    facts.anyLocal = true;
                    if (!row.volumeId || roots.contains(*row.volumeId))
                        facts.anyReachable = true;
                    // The rows are in order of rank, so the first hit is the best copy and the
                    // others need no disk access.
                    if (probe->exists(absolute)) {
                        facts.foundPath = absolute;
                        break;
                    }
                }
                if (!facts.foundPath.isEmpty()) {
                    facts.foundLength = probe->length(facts.foundPath);
                    facts.presentAfterAll = probe->length(*cachePath).value_or(0) > 0;
                }
                all.append(facts);
            }
            return all;
        });
        const QList<FileFacts> groupFacts = co_await probed;

        for (qsizetype i = 0; i < group.size(); ++i) {
            if (m_thumbnailsCancelRequested)
                break;
            const PassFile &file = group[i];
            const FileFacts &facts = groupFacts[i];
            ++looked;
            // Gives the event loop room. During a sync, backup or mirror each file costs a 50 ms
            // pause, so 20 files take at least a second; otherwise there is a 1 ms pause after
            // every 20 files.
            if (m_host.phoneSyncActive() || m_host.backupRunning() || m_host.mirrorRunning())
                co_await sleepFor(50);
            else if (looked % 20 == 0)
                co_await sleepFor(1);
            m_thumbnailCurrentName = lastNonEmptyPiece(file.rows.isEmpty() ? QString() : file.rows.first().path);

            if (facts.cacheRefused) {
                ++counts.failed;
                progressLine({});
                continue;
            }
            if (facts.cachePresent) {
                ++counts.present;
                progressLine(presentSuffix());
                continue;
            }
            const auto failures = failCounts.find(file.fingerprint.toStdString());
            // The same threshold of three at which countThumbnailFailure reports the issue. The
            // counts were read at the start of the pass, so failures added during it matter from
            // the next pass on.
            if (failures != failCounts.end() && failures->is_number() && failures->get<double>() >= 3) {
                ++counts.failedForGood;
                progressLine({});
                continue;
            }
            const QString name = lastPiece(facts.foundPath.isEmpty() ? facts.lastAbsolute : facts.foundPath);
            if (!facts.anyLocal) {
                log(QStringLiteral("[ThumbPreGen] SKIP solo-telefono: ") + name + QStringLiteral(" (id=")
                    + file.fingerprint.left(8) + QStringLiteral(", ") + QString::number(file.rows.size())
                    + QStringLiteral(" copie note)"));
                ++counts.phoneOnly;
                progressLine(QStringLiteral(" (skip android-only)"));
                continue;
            }
            if (facts.foundPath.isEmpty()) {
                ++counts.notYetPresent;
                // Only these files lead to the retry at the end. A copy on a volume that is not in
                // the root map is counted as not present but does not bring on a retry.
                if (facts.anyReachable)
                    ++counts.waitingOnReachable;
                progressLine({});
                continue;
            }
            const qsizetype dot = facts.foundPath.lastIndexOf(QLatin1Char('.'));
            // Without a dot the whole path is used, which matches no excluded extension, so the
            // file goes on to the later tests.
            const QString extension = (dot < 0 ? facts.foundPath : facts.foundPath.mid(dot + 1)).toLower();
            if (file.kind == u"audio" || isExcludedExtension(extension)) {
                log(QStringLiteral("[ThumbPreGen] SKIP tipo/ext escluso (") + file.kind + QStringLiteral("/.")
                    + extension + QStringLiteral("): ") + name);
                ++counts.excludedType;
                progressLine({});
                continue;
            }
            // Gone between the two tests: it may come back, so it waits like a copy not yet received.
            if (!facts.foundLength) {
                ++counts.notYetPresent;
                ++counts.waitingOnReachable;
                progressLine({});
                continue;
            }
            // The limit follows the catalogue's kind and not the extension: a 300 MiB file passes
            // as a video and is too big as a photo.
            const qint64 limit = file.kind == u"video" ? kVideoLimit : kOtherLimit;
            if (*facts.foundLength > limit) {
                log(QStringLiteral("[ThumbPreGen] SKIP troppo grande (") + QString::number(*facts.foundLength)
                    + QStringLiteral(" > ") + QString::number(limit) + QStringLiteral("): ") + name);
                ++counts.tooBig;
                ++m_thumbnailProgress;
                continue;
            }
            // Judged by extension this time. Without ffmpeg the video is left out but not stored
            // as a failure, so it gets its chance in a later pass.
            if (isVideoFile(extension) && !ffmpeg) {
                ++counts.noFfmpeg;
                progressLine({});
                continue;
            }
            if (facts.presentAfterAll) {
                ++counts.present;
                progressLine(presentSuffix());
                continue;
            }
            const QString thumbnail = co_await thumbnailPathFor(file.fingerprint);
            jobs.append(Job{file.fingerprint, name, facts.foundPath, thumbnail});
        }
    }

    if (!jobs.isEmpty() && !m_thumbnailsCancelRequested) {
        log(QStringLiteral("[ThumbPreGen] macOS: ") + QString::number(jobs.size())
            + QStringLiteral(" miniature via sips/Quick Look"));
        if (m_host.homeExists())
            m_host.redraw([this] { m_thumbnailBatchActive = true; });
        for (qsizetype offset = 0; offset < jobs.size() && !m_thumbnailsCancelRequested; offset += kJobGroup) {
            const QList<Job> group = jobs.mid(offset, kJobGroup);
            std::vector<QCoro::Task<bool>> running;
            running.reserve(group.size());
            for (const Job &job : group) {
                // A QCoro task starts running when it is created, so this loop sets the whole
                // group going. Awaiting them in turn below only collects the answers, and the next
                // group waits for the slowest of the four.
                QCoro::Task<bool> task = runShellThumbnailJob(job);
                running.push_back(std::move(task));
            }
            QList<bool> answers;
            for (QCoro::Task<bool> &task : running) {
                const bool made = co_await std::move(task);
                answers.append(made);
            }
            for (qsizetype i = 0; i < group.size(); ++i) {
                const Job &job = group[i];
                if (answers[i]) {
                    ++counts.generated;
                } else {
                    // A source gone meanwhile (a disk pulled) says nothing about the file.
                    QFuture<bool> still
                        = QtConcurrent::run([probe, source = job.source] { return probe->exists(source); });
                    const bool sourceThere = co_await still;
                    if (sourceThere) {
                        ++counts.failed;
                        co_await countThumbnailFailure(job.fingerprint, job.name, job.source);
                    } else {
                        ++counts.notYetPresent;
                    }
                }
                ++m_thumbnailProgress;
            }
            // The offset grows by 4, so this holds at 0, 40, 80 and so on, which is every tenth
            // group.
            if (offset % 40 == 0)
                ensureThumbnailRefreshTimer();
        }
        ensureThumbnailRefreshTimer();
    }

    log(QStringLiteral("[ThumbPreGen ") + clockText() + QStringLiteral("] Completato: generati=")
        + QString::number(counts.generated) + QStringLiteral(" giàPresenti=") + QString::number(counts.present)
        + QStringLiteral(" saltati=") + QString::number(counts.failed) + QStringLiteral(" nonAncoraPresenti=")
        + QString::number(counts.notYetPresent) + QStringLiteral(" soloTelefono=") + QString::number(counts.phoneOnly)
        + QStringLiteral(" tipoEscluso=") + QString::number(counts.excludedType) + QStringLiteral(" troppoGrande=")
        + QString::number(counts.tooBig) + QStringLiteral(" noFfmpeg=") + QString::number(counts.noFfmpeg)
        + QStringLiteral(" falliteDefinitivamente=") + QString::number(counts.failedForGood)
        + QStringLiteral(" (totale=") + QString::number(counts.total()) + QLatin1Char('/') + QString::number(total)
        + QLatin1Char(')'));

    if (counts.waitingOnReachable > 0 && !m_thumbnailsCancelRequested) {
        const qint64 waiting = counts.waitingOnReachable;
        log(QStringLiteral("[ThumbPreGen] ") + QString::number(waiting)
            + QStringLiteral(" file non ancora ricevuti → retry tra 3 min"));
        m_thumbnailRetryTimer.startSingleShot(kThumbnailRetryMs, [this, waiting] {
            // The situation may have changed during the wait: with the home screen gone or another
            // pass running, the retry is dropped and not postponed.
            if (!m_host.homeExists() || m_thumbnailsRunning)
                return;
            log(QStringLiteral("[AutoThumb] Retry per ") + QString::number(waiting)
                + QStringLiteral(" file in attesa"));
            runDetached(preGenerateThumbnails());
        });
    }
}

// Makes thumbnails for the given pins one after another, skipping those already cached or not on a
// mounted volume. Each call takes a new generation number; an older call sees the mismatch before
// its next pin and ends, so panning the map does not pile up work.
QCoro::Task<> ThumbnailService::pregenerateVisibleThumbnails(QList<MapPin> pins)
{
    const qint64 generation = ++m_visibleThumbsGeneration;
    co_await findFfmpeg();
    QSet<QString> mountedRoots;
    // Roots are reduced with volumeRootOf, the same as the pin paths below, so that the two can be
    // compared.
    for (const QString &root : m_host.volumeRoots())
        mountedRoots.insert(volumeRootOf(root));
    int attempts = 0;
    std::weak_ptr<bool> alive = m_alive;
    for (const MapPin &pin : pins) {
        if (m_visibleThumbsGeneration != generation)
            co_return;
        QString thumbnail;
        try {
            thumbnail = co_await thumbnailPathFor(pin.id);
        } catch (const std::exception &) {
            // One pin with a refused id or an uncreatable folder is passed over and must not end
            // the work for the others.
            continue;
        }
        // QFileInfo reports size 0 for a missing file, so this one test covers both a missing and
        // an empty thumbnail.
        if (QFileInfo(thumbnail).size() > 0)
            continue;
        // Area pins carry the stored path of a copy, relative to its volume's folder:
        // only the file's place now can be judged.
        QString path = pin.path;
        if (!path.isEmpty() && !isAbsoluteMacPath(path) && m_pathResolver) {
            QCoro::Task<QString> resolving = m_pathResolver(pin);
            path = co_await std::move(resolving);
            // Resolving the path may have taken a while, so both the service and the generation
            // are checked again before going on.
            if (alive.expired() || m_visibleThumbsGeneration != generation)
                co_return;
        }
        if (path.isEmpty() || !QDir::isAbsolutePath(path) || !mountedRoots.contains(volumeRootOf(path)))
            continue;
        QDir().mkpath(QFileInfo(thumbnail).absolutePath());
        // Uses the Other lane, so pins on the screen do not wait behind the jobs of a running
        // pass.
        QCoro::Task<bool> maker = m_jobMaker
            ? m_jobMaker(path, thumbnail, 200)
            : m_makers->makeShellThumbnail(path, thumbnail, 200, ThumbnailerLane::Other);
        // The wait is limited so that one slow file cannot hold up the pins after it. On timeout
        // the maker keeps running and may still write its thumbnail.
        const bool made = co_await waitAtMost(std::move(maker), kVisibleMakerWaitMs);
        if (!made) {
            const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
            const QString extension = dot < 0 ? QString() : path.mid(dot + 1).toLower();
            log(QStringLiteral("[VisPregen] FAIL ") + extension + QLatin1Char(' ')
                + path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1));
        }
        ++attempts;
        // Counts attempts and not successes, so the map is refreshed after every 20 tries even if
        // some of them failed.
        if (attempts % 20 == 0 && m_visibleThumbsGeneration == generation && m_host.homeExists()) {
            m_host.runMapScript(QStringLiteral("bumpThumbs()"));
            m_host.redraw([] {});
        }
    }
    // Covers what came after the last multiple of 20: with 45 attempts, the refreshes at 20 and 40
    // leave 5 for this one. A call that has been overtaken leaves the refresh to the newer one.
    if (m_visibleThumbsGeneration == generation && m_host.homeExists()) {
        m_host.runMapScript(QStringLiteral("bumpThumbs()"));
        m_host.redraw([] {});
    }
}

} // namespace corvanta
