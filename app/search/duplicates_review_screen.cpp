/*
 * Holds the state of one duplicates review: working copies of the found lists, a choice for each
 * decision key, the marked close shots and the progress of a removal. User actions either change
 * this state directly or hand the screen to a coroutine from m_operations, which reports back
 * through methods such as storeDecision() and markCloseShot(). Changes go out through notify(),
 * and the dialog redraws from the state. A removal run begins with beginRemovalProgress() and must
 * finish with applyRemovalResult(), which clears the running flag. Tasks use shared_from_this(),
 * so a screen has to come from create().
 */
#include "search/duplicates_review_screen.h"

#include <algorithm>

#include "core/detached.h"
#include "safety/system_trash.h"
#include "search/duplicate_removal.h"
#include "search/duplicate_review_text.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// The counter lives inside the screen, so the coroutine keeps a reference to the screen for as
// long as the task runs.
QCoro::Task<> counted(std::shared_ptr<DuplicatesReviewScreen> screen, int *running, QCoro::Task<> task)
{
    // The count goes down however the step ends; runDetached logs a failure.
    struct Down {
        int *running;
        // Locals are destroyed before the coroutine's parameters, so the screen that owns the
        // counter is still alive at this point.
        ~Down() { --*running; }
    } down{running};
    co_await std::move(task);
    (void)screen;
}

} // namespace

// The operations a screen uses in the real program. Each one is a replaceable function, and the
// screen tests it before calling, so an empty one switches its feature off.
ReviewOperations ReviewOperations::standard()
{
    ReviewOperations out;
    out.trash = trashChosenDuplicates;
    out.compareDetails = loadCompareDetails;
    out.pairDetails = loadPairDetails;
    // The thumbnails folder is worked out once per screen.
    auto thumbnails = std::make_shared<CloseShotThumbnails>();
    // The lambda shares ownership of the loader, which therefore lives as long as any copy of
    // these operations.
    out.closeShotThumbnail = [thumbnails](DuplicatesFindings findings, CloseShotPhoto photo) {
        return thumbnails->load(std::move(findings), std::move(photo));
    };
    return out;
}

// Works in two steps so that a shared_ptr already owns the screen before its state is set up and
// any task can ask for shared_from_this().
std::shared_ptr<DuplicatesReviewScreen> DuplicatesReviewScreen::create(
    DuplicatesFindings findings, ReviewOperations operations)
{
    std::shared_ptr<DuplicatesReviewScreen> screen(
        new DuplicatesReviewScreen(std::move(findings), std::move(operations)));
    screen->initReview();
    return screen;
}

DuplicatesReviewScreen::DuplicatesReviewScreen(DuplicatesFindings findings, ReviewOperations operations)
    : m_findings(std::move(findings))
    , m_operations(std::move(operations))
{ }

DuplicatesReviewScreen::~DuplicatesReviewScreen() = default;

void DuplicatesReviewScreen::initReview()
{
    // Copies: the first change detaches them, so the findings' own lists never change.
    m_contentGroups = m_findings.contentGroups;
    m_sameFolderGroups = m_findings.sameFolderGroups;
    m_closeShots = m_findings.closeShots;
    // The content tab is there even when its list is empty, and close shots need at least two
    // photos to compare. The tabs are not worked out again after a removal, so a tab emptied by
    // one stays and shows a count of 0.
    m_tabs = {ReviewTab::Content};
    if (!m_sameFolderGroups.isEmpty())
        m_tabs << ReviewTab::SameFolder;
    if (m_closeShots.size() >= 2)
        m_tabs << ReviewTab::CloseShots;
    m_selectedTab = 0;
}

void DuplicatesReviewScreen::notify(ReviewChange::Kind kind, const QString &key, int index)
{
    emit changed(ReviewChange{kind, key, index});
}

void DuplicatesReviewScreen::notice(const QString &text, qint64 durationMs)
{
    if (m_findings.services.showNotice)
        m_findings.services.showNotice(text, durationMs);
}

// The count goes up before the task is wrapped, because the wrapper may run to its end at once and
// take it down again.
void DuplicatesReviewScreen::track(QCoro::Task<> task)
{
    ++m_tasksRunning;
    runDetached(counted(shared_from_this(), &m_tasksRunning, std::move(task)));
}

// Adds up what one key stands for, as one copy from each pair: a content group with a pairCount of
// 3 and pair sizes 10, 20 and 30 weighs 3 copies and 60 bytes. The callers double this when both
// copies go.
DuplicatesReviewScreen::KeyWeight DuplicatesReviewScreen::scanWeightOf(const QString &key) const
{
    // Two volumes of one label can share a key; each group counts. Only the groups the
    // key names build a key string.
    KeyWeight weight;
    for (const FolderPairGroup &group : m_contentGroups) {
        if (!isKeyOfGroup(group, key))
            continue;
        weight.copies += group.pairCount;
        for (const DuplicatePair &pair : group.pairs)
            weight.bytes += pair.size;
    }
    for (const FolderPairGroup &group : m_sameFolderGroups) {
        // A first filter on the group; the pairs inside still have to match the key exactly.
        if (!isPairKeyOfGroup(group, key))
            continue;
        for (const DuplicatePair &pair : group.pairs) {
            if (decisionKeyOfPair(group, pair) == key) {
                weight.copies += 1;
                weight.bytes += pair.size;
            }
        }
    }
    return weight;
}

// Fills the cache for all keys in one pass. It sums into a fresh hash and then replaces the old
// one, so weights already found by single scans are not counted twice.
void DuplicatesReviewScreen::weighAllKeys() const
{
    QHash<QString, KeyWeight> weights;
    for (const FolderPairGroup &group : m_contentGroups) {
        qint64 bytes = 0;
        for (const DuplicatePair &pair : group.pairs)
            bytes += pair.size;
        KeyWeight &weight = weights[decisionKeyOfGroup(group)];
        weight.copies += group.pairCount;
        weight.bytes += bytes;
    }
    for (const FolderPairGroup &group : m_sameFolderGroups) {
        for (const DuplicatePair &pair : group.pairs) {
            KeyWeight &weight = weights[decisionKeyOfPair(group, pair)];
            weight.copies += 1;
            weight.bytes += pair.size;
        }
    }
    m_keyWeights = std::move(weights);
    m_allKeysWeighed = true;
}

// Makes sure each decided key that trashes something has a weight before the two totals read it.
// Weights stay cached until applyRemovalResult() changes the lists.
void DuplicatesReviewScreen::weighDecidedKeys() const
{
    if (m_allKeysWeighed)
        return;
    // A press decides one key: a scan of the lists without building their keys. Many
    // new keys at once (a folder to empty) are weighed in one walk that builds them all.
    constexpr int kScansAtMost = 8;
    QStringList unweighed;
    for (auto it = m_decisions.cbegin(); it != m_decisions.cend(); ++it) {
        if (it.value() != pairChoice::both && !m_keyWeights.contains(it.key()))
            unweighed << it.key();
        // Up to eight new keys are scanned one by one; the ninth switches to the full walk, after
        // which no key needs a scan until the cache is cleared.
        if (unweighed.size() > kScansAtMost) {
            weighAllKeys();
            return;
        }
    }
    for (const QString &key : std::as_const(unweighed))
        m_keyWeights.insert(key, scanWeightOf(key));
}

qint64 DuplicatesReviewScreen::countFilesToTrash() const
{
    // Walks the stored decisions, not the lists: a count per redraw stays cheap.
    qint64 count = m_marked.size();
    weighDecidedKeys();
    for (auto it = m_decisions.cbegin(); it != m_decisions.cend(); ++it) {
        // Keeping one side trashes one file per pair, keeping neither trashes two. For a group of
        // 3 pairs that is 3 or 6 files; with two marked close shots added, the total is 5 or 8.
        if (it.value() != pairChoice::both)
            count += (it.value() == pairChoice::neither ? 2 : 1) * weightOf(it.key()).copies;
    }
    return count;
}

// Uses the same factors as countFilesToTrash(), so the size on the button matches its count; a
// marked photo adds its own size.
qint64 DuplicatesReviewScreen::bytesToTrash() const
{
    qint64 bytes = 0;
    weighDecidedKeys();
    for (auto it = m_decisions.cbegin(); it != m_decisions.cend(); ++it) {
        if (it.value() != pairChoice::both)
            bytes += (it.value() == pairChoice::neither ? 2 : 1) * weightOf(it.key()).bytes;
    }
    for (const int index : m_marked) {
        if (index >= 0 && index < m_closeShots.size())
            bytes += m_closeShots.at(index).size;
    }
    return bytes;
}

// The choice names the side that is kept, so the test looks at the opposite one: keeping A trashes
// the files in B. Keeping neither is refused if either folder lies in the library, and "both"
// touches nothing.
bool DuplicatesReviewScreen::choiceHitsPhotosLibrary(const FolderPairGroup &group, const QString &choice) const
{
    if (choice == pairChoice::a)
        return isInPhotosLibrary(group.folderB);
    if (choice == pairChoice::b)
        return isInPhotosLibrary(group.folderA);
    if (choice == pairChoice::neither)
        return isInPhotosLibrary(group.folderA) || isInPhotosLibrary(group.folderB);
    return false;
}

QString DuplicatesReviewScreen::title(const AppLocalizations &t) const
{
    if (m_closeShots.size() >= 2)
        return QStringLiteral("Trova Doppioni");
    // Counts the groups still in the working list, so the number falls as removals finish groups.
    return t.duplicatesBetweenFoldersText(m_contentGroups.size());
}

QString DuplicatesReviewScreen::tabLabel(int index) const
{
    // An index outside the list falls back to the content tab.
    switch (m_tabs.value(index, ReviewTab::Content)) {
    case ReviewTab::Content:
        return QStringLiteral("Cartelle diverse (%1)").arg(m_contentGroups.size());
    case ReviewTab::SameFolder:
        return QStringLiteral("Stessa cartella (%1)").arg(m_sameFolderGroups.size());
    case ReviewTab::CloseShots:
        return QStringLiteral("Ravvicinati (%1)").arg(m_closeShots.size());
    }
    return {};
}

QString DuplicatesReviewScreen::explanationText(ReviewTab tab)
{
    switch (tab) {
    case ReviewTab::Content:
        return QString::fromUtf8(
            "File con la stessa impronta ~ stesso contenuto in cartelle diverse. Scegli in quale cartella mantenere i "
            "file replicati — quelli nelle altre verranno spostati nel Cestino.\nIl default è \"Mantieni entrambe\" — "
            "nessun file viene eliminato.");
    case ReviewTab::SameFolder:
        return QString::fromUtf8(
            "Stessa impronta ~ stesso contenuto, stessa cartella, nome diverso — es. \"foto.jpg\" e \"foto "
            "Copia.jpg\". Scegli quale nome mantenere; la copia in eccesso verrà spostata nel Cestino.");
    case ReviewTab::CloseShots:
        return QString::fromUtf8("Foto scattate entro 5 secondi l'una dall'altra, ordinate per data. Clic "
                                 "sull'immagine: apre il file. Clic sul riquadro: segna per eliminazione.");
    }
    return {};
}

QString DuplicatesReviewScreen::trashButtonText(const AppLocalizations &t) const
{
    const qint64 count = countFilesToTrash();
    // Nothing chosen gives a label without a number; otherwise the count and the size follow in
    // brackets.
    if (count <= 0)
        return t.operationCompletedText();
    return t.deleteFromDiskAndIndexText() + QStringLiteral("  (") + QString::number(count)
        + QString::fromUtf8(" file · ") + formatSize1024(bytesToTrash()) + QLatin1Char(')');
}

void DuplicatesReviewScreen::selectTab(int index)
{
    // The bounds test also covers the -1 that QTabBar reports when it has no current tab.
    if (index < 0 || index >= m_tabs.size() || index == m_selectedTab)
        return;
    m_selectedTab = index;
    notify(ReviewChange::Kind::Tab);
}

void DuplicatesReviewScreen::showPhotosLibraryNotice()
{
    notice(currentTexts().photosLibraryFilesCannotDeleteText(), kPhotosLibraryNoticeMs);
}

// Refuses a choice that would trash library files, before any look-up starts. A new choice that
// trashes something goes to pairDetails, and nothing is stored here: the old decision stands until
// storeDecision() is called. Choosing "both", or repeating the present choice, needs no look-up
// and is stored directly.
void DuplicatesReviewScreen::setDecision(
    const FolderPairGroup &group, const QString &choice, std::optional<DuplicatePair> pair, std::optional<QString> key)
{
    // Without a key of its own the decision covers the whole group; a single pair is decided by
    // passing its key.
    const QString decisionKey = key.value_or(decisionKeyOfGroup(group));
    const QString current = decisionFor(decisionKey);
    if (choiceHitsPhotosLibrary(group, choice)) {
        showPhotosLibraryNotice();
        return;
    }
    if (choice != pairChoice::both && choice != current && m_operations.pairDetails) {
        track(m_operations.pairDetails(shared_from_this(), m_findings, group, choice, std::move(pair), decisionKey));
        return;
    }
    storeDecision(decisionKey, choice);
}

// "Both" is stored like any other choice and not erased, so setFolderToEmpty() can tell a
// deliberate "both" from a key nobody has decided.
void DuplicatesReviewScreen::storeDecision(const QString &key, const QString &choice)
{
    m_decisions.insert(key, choice);
    notify(ReviewChange::Kind::Decision, key);
}

// Presets the undecided content groups so that the given folder loses its copies. In each preset
// the losing side is this very folder, so the library test at the top covers them all.
void DuplicatesReviewScreen::setFolderToEmpty(const QString &folder)
{
    if (isInPhotosLibrary(folder)) {
        showPhotosLibraryNotice();
        return;
    }
    qint64 preset = 0;
    for (const FolderPairGroup &group : std::as_const(m_contentGroups)) {
        const QString key = decisionKeyOfGroup(group);
        // Earlier decisions win, whatever they are. Groups that share a key are also preset and
        // counted once, because the first one stores it.
        if (m_decisions.contains(key))
            continue;
        // The folder is side A, so B is kept. A pair with this folder on both sides matches
        // neither branch and stays undecided.
        if (group.folderA == folder && group.folderB != folder) {
            m_decisions.insert(key, pairChoice::b);
            ++preset;
        } else if (group.folderB == folder && group.folderA != folder) {
            m_decisions.insert(key, pairChoice::a);
            ++preset;
        }
    }
    m_folderToEmpty = folder;
    notify(ReviewChange::Kind::FolderToEmpty);
    if (preset == 0)
        notice(QString::fromUtf8("Cartella da svuotare impostata (nessuna coppia ancora visibile la coinvolge)."),
            kFolderToEmptyNoticeMs);
    else
        notice(QString::fromUtf8("Cartella da svuotare impostata: ") + QString::number(preset)
                + QString::fromUtf8(" coppie preimpostate su \"mantieni l'altra cartella\"."),
            kFolderToEmptyNoticeMs);
}

// Forgets the folder but leaves the decisions it preset in place.
void DuplicatesReviewScreen::clearFolderToEmpty()
{
    if (!m_folderToEmpty)
        return;
    m_folderToEmpty.reset();
    notify(ReviewChange::Kind::FolderToEmpty);
}

void DuplicatesReviewScreen::toggleGroupExpanded(const FolderPairGroup &group)
{
    const QString key = decisionKeyOfGroup(group);
    // remove() tells whether the key was there, so one call both collapses an open group and
    // detects a closed one.
    if (!m_expanded.remove(key))
        m_expanded.insert(key);
    notify(ReviewChange::Kind::Expanded, key);
}

// Unmarking takes effect at once. Marking is passed to compareDetails, and the mark appears when
// markCloseShot() is called, so a click need not change anything immediately.
void DuplicatesReviewScreen::toggleCloseShotMark(int index)
{
    if (m_marked.remove(index)) {
        notify(ReviewChange::Kind::Mark, {}, index);
        return;
    }
    if (index < 0 || index >= m_closeShots.size())
        return;
    const CloseShotPhoto &photo = m_closeShots.at(index);
    if (isInPhotosLibrary(photo.path)) {
        showPhotosLibraryNotice();
        return;
    }
    if (m_operations.compareDetails)
        track(m_operations.compareDetails(shared_from_this(), m_findings, photo.hash, index));
}

void DuplicatesReviewScreen::markCloseShot(int index)
{
    // A second call for a marked photo changes nothing and causes no redraw.
    if (m_marked.contains(index))
        return;
    m_marked.insert(index);
    notify(ReviewChange::Kind::Mark, {}, index);
}

QCoro::Task<bool> DuplicatesReviewScreen::confirmLastCopies(qint64 files)
{
    if (!m_confirm || !m_shown)
        co_return false;
    QCoro::Task<bool> asking = m_confirm(files);
    const bool confirmed = co_await std::move(asking);
    // The review may have closed while the question was open, so the flag is read again after the
    // wait; a yes given to a closed review does not count.
    co_return confirmed && m_shown;
}

QCoro::Task<> DuplicatesReviewScreen::showAnnotatedFileWarning(
    QStringList tags, QStringList descriptions, bool severalFiles)
{
    if (!m_warning || !m_shown)
        co_return;
    QCoro::Task<> showing = m_warning(std::move(tags), std::move(descriptions), severalFiles);
    co_await std::move(showing);
}

// Does not set the running state itself; that happens when the trash operation calls
// beginRemovalProgress().
void DuplicatesReviewScreen::startRemoval()
{
    if (!trashButtonEnabled() || !m_operations.trash)
        return;
    track(m_operations.trash(shared_from_this(), m_findings));
}

// Leaves the closing to the callback of the findings and does not change the state here. The
// callback runs outside track(), so it neither counts as a running task nor keeps the screen
// alive.
void DuplicatesReviewScreen::cancel()
{
    if (m_removalRunning || !m_findings.onClose)
        return;
    runDetached(m_findings.onClose());
}

void DuplicatesReviewScreen::beginRemovalProgress(qint64 total)
{
    ++m_generation;
    m_removalRunning = true;
    m_removalCurrentName = QStringLiteral("Avvio...");
    m_removalDone = 0;
    // A total of 0 is accepted; the dialog then shows a busy bar and no count.
    m_removalTotal = total;
    notify(ReviewChange::Kind::Progress);
}

void DuplicatesReviewScreen::setRemovalCurrentName(const QString &name)
{
    m_removalCurrentName = name;
    notify(ReviewChange::Kind::Progress);
}

void DuplicatesReviewScreen::advanceRemovalDone()
{
    ++m_removalDone;
    notify(ReviewChange::Kind::Progress);
}

// Ends a run by bringing the lists to what is left, and then dropping whatever referred to the old
// ones: cached weights, marks and settled decisions. The single Lists change comes last, when all
// of it agrees.
void DuplicatesReviewScreen::applyRemovalResult(const RemovalResult &result)
{
    QList<int> trashed = result.trashedCloseShotIndices;
    std::sort(trashed.begin(), trashed.end(), std::greater<>());
    // Repeated indices have to go, since removing index 4 twice would also take the photo that
    // moved into its place. From 1, 4, 4 this leaves 4, 1.
    trashed.erase(std::unique(trashed.begin(), trashed.end()), trashed.end());
    // Highest first, so the lower indices still name their photos.
    for (const int index : std::as_const(trashed)) {
        if (index >= 0 && index < m_closeShots.size())
            m_closeShots.removeAt(index);
    }
    m_contentGroups.removeIf([&result](const FolderPairGroup &group) {
        return result.finishedGroupKeys.contains(decisionKeyOfGroup(group));
    });
    // A group that is partly done is replaced in place and keeps its position in the list. A
    // remaining group whose key matches none is ignored.
    for (const FolderPairGroup &remaining : result.remainingContentGroups) {
        const QString key = decisionKeyOfGroup(remaining);
        for (FolderPairGroup &group : m_contentGroups) {
            if (decisionKeyOfGroup(group) == key)
                group = remaining;
        }
    }
    // Unlike the content groups, this list comes back complete and is replaced as a whole.
    m_sameFolderGroups = result.remainingSameFolderGroups;
    // The weights were summed from the old lists; kept any longer, they would give the trash
    // button wrong totals.
    m_keyWeights.clear();
    m_allKeysWeighed = false;
    // Marks are positions in the close-shot list, which has just been shortened, so they could now
    // point at other photos.
    m_marked.clear();
    // A decision goes when its group or pair is finished or when the result asks for a reset; the
    // others stay for the next run.
    for (auto it = m_decisions.begin(); it != m_decisions.end();) {
        if (result.finishedGroupKeys.contains(it.key()) || result.finishedPairKeys.contains(it.key())
            || result.resetDecisionKeys.contains(it.key()))
            it = m_decisions.erase(it);
        else
            ++it;
    }
    m_removalMessage = result.summaryLines.join(QString::fromUtf8(" · "));
    m_removalCurrentName.clear();
    // Must be cleared before the notification, because the dialog reads it to choose between the
    // progress page and the lists.
    m_removalRunning = false;
    notify(ReviewChange::Kind::Lists);
}

// Loads each thumbnail once per path. The first call returns a pending entry, and
// closeShotThumbnailArrived tells when to ask again. A load that answers without bytes is kept as
// well and not repeated. The result refers into m_thumbnails, so read it at once instead of
// holding on to it.
const CloseShotThumbnail &DuplicatesReviewScreen::closeShotThumbnail(const CloseShotPhoto &photo)
{
    auto found = m_thumbnails.find(photo.path);
    if (found != m_thumbnails.end())
        return *found;
    // The entry goes in before the load starts, so another request for the same path in the
    // meantime finds it and starts no second load.
    found = m_thumbnails.insert(photo.path, CloseShotThumbnail{});
    if (!m_operations.closeShotThumbnail) {
        found->pending = false;
        return *found;
    }
    const QString path = photo.path;
    std::weak_ptr<DuplicatesReviewScreen> weak = weak_from_this();
    // The lambda captures nothing and takes everything as parameters: they are kept in the
    // coroutine's frame, while the closure itself is gone once this function returns.
    auto loading = [](std::weak_ptr<DuplicatesReviewScreen> weak, QString path,
                       QCoro::Task<std::optional<QByteArray>> task) -> QCoro::Task<> {
        std::optional<QByteArray> bytes = co_await std::move(task);
        const std::shared_ptr<DuplicatesReviewScreen> screen = weak.lock();
        if (!screen)
            co_return;
        CloseShotThumbnail &slot = screen->m_thumbnails[path];
        slot.pending = false;
        slot.bytes = std::move(bytes);
        emit screen->closeShotThumbnailArrived(path);
    };
    QCoro::Task<std::optional<QByteArray>> load = m_operations.closeShotThumbnail(m_findings, photo);
    track(loading(weak, path, std::move(load)));
    // Looked up afresh, because a load that finishes at once has already written to m_thumbnails,
    // and a listener to its signal may have added entries, so the earlier iterator can be out of
    // date.
    return m_thumbnails[path];
}

// Stops nothing by itself: tasks under way go on and find out through isShown(), and the warning
// and the confirmation return early from here on.
void DuplicatesReviewScreen::markClosed()
{
    m_shown = false;
}

} // namespace corvanta
