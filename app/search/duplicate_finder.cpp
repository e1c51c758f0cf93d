/*
 * Runs three duplicate searches in a row as one coroutine, then shows a notice or hands the merged
 * findings to the review presenter. The content search goes first on the database worker, because
 * its candidates and volumes feed the same-folder search at the end; the search by shooting time
 * sits between them. A failed search is logged and remembered, and the user is told of it only
 * when nothing at all was found. The host can vanish during a wait, so its existence is asked
 * again before it is used. The screens come from one process-wide slot that can be swapped.
 */
#include "search/duplicate_finder.h"

#include <QPointer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "search/duplicate_search.h"
#include "search/duplicates_host.h"
#include "search/duplicates_review.h"
#include "search/duplicates_screens.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// Texts are built outside the coroutine bodies (a g++ 12 trap with literals there).
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Rethrows the stored exception, the only way to get at its type. Anything not derived from
// std::exception falls through to the generic text.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return text("errore sconosciuto");
}

QString timedLine(const char *head, qsizetype rows, const char *unit, qint64 ms)
{
    return text(head) + QString::number(rows) + text(unit) + QString::number(ms) + text("ms");
}

QString summaryLine(qsizetype rows, qsizetype sameRows, qsizetype photos)
{
    return QStringLiteral("[Doppioni] rows=%1 sameNameRows=%2 timePhotos=%3").arg(rows).arg(sameRows).arg(photos);
}

// The static is built on first use, and the reference lets the setter exchange the very slot that
// the getter reads.
std::shared_ptr<DuplicatesScreens> &screensSlot()
{
    static std::shared_ptr<DuplicatesScreens> screens;
    return screens;
}

// Both arguments are taken by value and so live in the coroutine frame. The guard is tested first,
// since the raw host pointer may only be followed while its context lives.
QCoro::Task<> refreshIfAlive(QPointer<QObject> alive, DuplicatesHost *host)
{
    if (alive && host->homeExists()) {
        QCoro::Task<> refreshing = host->refreshPinsFromDb();
        co_await std::move(refreshing);
    }
}

// Closes before refreshing, so the dialog does not wait for the database. The by-value handle and
// callback stay alive in the frame until the refresh ends.
QCoro::Task<> closeAndRefresh(std::shared_ptr<ReviewDialogHandle> handle, std::function<QCoro::Task<>()> refresh)
{
    if (handle->close)
        handle->close();
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

ContentSearch runContentSearch(SqliteConnection &db)
{
    return searchContentDuplicates(db);
}

} // namespace

// Answers the former screens, so a caller can put them back later.
std::shared_ptr<DuplicatesScreens> setDuplicatesScreens(std::shared_ptr<DuplicatesScreens> screens)
{
    return std::exchange(screensSlot(), std::move(screens));
}

// Hands out a shared copy: a search that has begun keeps its screens even if the slot is exchanged
// meanwhile.
std::shared_ptr<DuplicatesScreens> duplicatesScreens()
{
    return screensSlot();
}

QString noDuplicatesBodyText()
{
    return QStringLiteral("Non ci sono foto o video duplicati:\n• nessuna copia in cartelle diverse\n"
                          "• nessuna copia rinominata nella stessa cartella\n"
                          "• nessuna foto scattata entro 5 secondi da un'altra");
}

QCoro::Task<> DuplicateFinder::findDuplicates()
{
    // The host lives as long as its context; every step after a wait asks both.
    const QPointer<QObject> alive(host.context());
    DuplicatesHost &h = host;
    auto exists = [&alive, &h] { return !alive.isNull() && h.homeExists(); };

    std::unique_ptr<DuplicatesProgressDialog> progress;
    // May be called repeatedly; after the first call the pointer is empty and nothing happens.
    auto closeProgress = [&progress] {
        if (progress) {
            progress->close();
            progress.reset();
        }
    };

    // A failed preparation is only logged, and the search still goes on as long as the host
    // exists.
    try {
        QCoro::Task<> preparing = h.prepareForSearchAction();
        co_await std::move(preparing);
    } catch (...) {
        log(text("[Doppioni] Errore imprevisto: ") + errorText(std::current_exception()));
    }
    if (!exists())
        co_return;

    const std::shared_ptr<DuplicatesScreens> screens = duplicatesScreens();
    if (screens)
        progress = screens->openProgress(h.uiContext(), text("Ricerca doppioni per contenuto…"));
    co_await sleepFor(0);

    try {
        // Holds the error to show if nothing is found; it does not stop the remaining steps.
        std::optional<QString> failure;
        const std::shared_ptr<CatalogueDatabase> db = exists() ? h.catalogueDatabase() : nullptr;
        ContentSearch content;
        QList<CloseShotRow> closeRows;
        try {
            // A missing database takes the same path as a failed query, so it too is logged and
            // kept in failure.
            if (!db)
                throw std::runtime_error("catalogo non aperto");
            log(text("[Doppioni] Inizio ricerca doppioni per contenuto"));
            const qint64 contentStart = clock().monotonicMs();
            QCoro::Task<ContentSearch> searching = db->runOnWorker<ContentSearch>(runContentSearch);
            content = co_await std::move(searching);
            log(timedLine(
                "[Doppioni] Contenuto: ", content.groups.size(), " gruppi in ", clock().monotonicMs() - contentStart));

            if (exists() && progress)
                progress->setPhase(text("Ricerca foto ravvicinate (date di scatto)…"));
            co_await sleepFor(0);
            log(text("[Doppioni] Inizio ricerca foto ravvicinate"));
            const qint64 timeStart = clock().monotonicMs();
            QString timeError;
            const std::optional<QString> file = exists() ? h.catalogueFilePath() : std::nullopt;
            // The address of timeError stays valid across the wait because the variable lives in
            // this coroutine's frame.
            QCoro::Task<QList<CloseShotRow>> byTime = findDuplicatesByTime(file, &timeError);
            closeRows = co_await std::move(byTime);
            if (!timeError.isEmpty())
                failure = timeError;
            log(timedLine("[Doppioni] Ravvicinate: ", closeRows.size(), " foto candidate in ",
                clock().monotonicMs() - timeStart));
        } catch (...) {
            const QString error = errorText(std::current_exception());
            log(text("[Doppioni] Errore query: ") + error);
            // If only the time search threw, content is already filled and its groups are still
            // used below.
            failure = error;
        }

        if (!exists()) {
            closeProgress();
        } else {
            QList<CloseShotPhoto> closeShots;
            closeShots.reserve(closeRows.size());
            // The resolver borrows the host by reference, so it is used up in the loop below with
            // no wait in between.
            const CopyPathResolver resolve
                = [&h](const QString &path, const std::optional<QString> &scanFrom,
                      const std::optional<QString> &rootPath,
                      std::optional<qint64> volumeId) { return h.resolveCopyPath(path, scanFrom, rootPath, volumeId); };
            for (const CloseShotRow &row : closeRows)
                closeShots.append(closeShotFromRow(row, resolve));

            if (progress)
                progress->setPhase(text("Ricerca copie con nome diverso nella stessa cartella…"));
            co_await sleepFor(0);
            QList<StoredPairGroup> sameRows;
            try {
                if (!db)
                    throw std::runtime_error("catalogo non aperto");
                // Copies go to the worker, so the query shares no data with this coroutine's
                // content.
                const std::vector<SameFolderCandidate> candidates = content.sameFolderCandidates;
                const QHash<qint64, DuplicateVolume> volumes = content.volumes;
                QCoro::Task<QList<StoredPairGroup>> searching
                    = db->runOnWorker<QList<StoredPairGroup>>([candidates, volumes](SqliteConnection &c) {
                          return searchSameFolderDuplicates(c, candidates, volumes);
                      });
                sameRows = co_await std::move(searching);
                log(text("[Doppioni] Stesso nome: ") + QString::number(sameRows.size()) + text(" gruppi"));
            } catch (...) {
                const QString error = errorText(std::current_exception());
                log(text("[Doppioni] Errore query stesso nome: ") + error);
                // An earlier error wins over this one, and the groups found so far stay usable.
                if (!failure)
                    failure = error;
                sameRows.clear();
            }

            closeProgress();
            log(summaryLine(content.groups.size(), sameRows.size(), closeShots.size()));

            if (exists()) {
                const VolumeRootMap roots = h.volumeRoots();
                DuplicatesFindings findings;
                findings.contentGroups
                    = toFolderPairGroups(content.groups, content.volumes, content.folderCounts, true, roots);
                findings.sameFolderGroups = toFolderPairGroups(sameRows, content.volumes, {}, false, roots);
                findings.closeShots = closeShots;

                // One close shot has no partner and counts as nothing: no groups and 1 photo lead
                // to the notice, 2 photos to the review.
                if (findings.contentGroups.isEmpty() && findings.sameFolderGroups.isEmpty() && closeShots.size() < 2) {
                    if (failure) {
                        // A failed search found nothing: that is no proof of no duplicates.
                        h.showDuplicatesNotice(currentTexts().errorWithDetailText(*failure), 4000);
                    } else if (screens) {
                        QCoro::Task<> notice = screens->showNoDuplicates(h.uiContext());
                        co_await std::move(notice);
                    }
                } else if (const std::shared_ptr<DuplicatesReviewPresenter> presenter = duplicatesReviewPresenter()) {
                    auto handle = std::make_shared<ReviewDialogHandle>();
                    findings.database = db;
                    // The review may call this later, so the guard is asked at each call and a
                    // vanished host gives an empty map.
                    findings.volumeRoots = [alive, &h] { return alive ? h.volumeRoots() : VolumeRootMap(); };
                    DuplicatesHost *hp = &h;
                    findings.onChanged = [alive, hp] { return refreshIfAlive(alive, hp); };
                    // The close function is read from the shared handle when the callback runs, so
                    // it can be set after this lambda is made.
                    findings.onClose
                        = [handle, refresh = findings.onChanged] { return closeAndRefresh(handle, refresh); };
                    findings.services = h.duplicateServices();
                    QCoro::Task<> review = presenter->showReview(h.uiContext(), handle, std::move(findings));
                    co_await std::move(review);
                }
            }
        }
    } catch (...) {
        log(text("[Doppioni] Errore imprevisto: ") + errorText(std::current_exception()));
    }
    // Needed for the ways out that skip the close above, such as an exception; otherwise it does
    // nothing.
    closeProgress();

    if (!exists())
        co_return;
    h.onDialogClosed();
    // The host can go away during these 150 ms, so it is asked again before the script runs.
    co_await sleepFor(150);
    if (exists() && h.mapInitialized())
        h.runMapScript(text("try{window.focus();}catch(e){}"));
}

} // namespace corvanta
