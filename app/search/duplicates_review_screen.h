#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "search/duplicate_records.h"
#include "search/duplicates_review.h"

namespace corvanta {

class AppLocalizations;

inline constexpr qint64 kPhotosLibraryNoticeMs = 4000;
inline constexpr qint64 kFolderToEmptyNoticeMs = 3000;

// The review's tabs, fixed when the dialog opens.
enum class ReviewTab {
    Content,
    SameFolder,
    CloseShots
};

// The asynchronous steps the review starts; tests wrap them to count or hold them.
struct ReviewOperations {
    std::function<QCoro::Task<>(std::shared_ptr<DuplicatesRemovalTarget>, DuplicatesFindings)> trash;
    std::function<QCoro::Task<>(std::shared_ptr<DuplicatesRemovalTarget>, DuplicatesFindings, QString hash, int index)>
        compareDetails;
    std::function<QCoro::Task<>(std::shared_ptr<DuplicatesRemovalTarget>, DuplicatesFindings, FolderPairGroup group,
        QString choice, std::optional<DuplicatePair> pair, QString key)>
        pairDetails;
    std::function<QCoro::Task<std::optional<QByteArray>>(DuplicatesFindings, CloseShotPhoto)> closeShotThumbnail;

    // The removal and look-ups of the duplicates part.
    static ReviewOperations standard();
};

// What one change touched, so views repaint only that.
struct ReviewChange {
    enum class Kind {
        Decision, // key: a group or pair key
        Expanded, // key: a group key
        FolderToEmpty,
        Mark, // index: a close shot
        Progress,
        Lists, // the lists, marks and decisions after a removal
        Tab
    };
    Kind kind = Kind::Lists;
    QString key;
    int index = -1;
};

// A close-shot thumbnail as loaded once per dialog: pending, then bytes or none.
struct CloseShotThumbnail {
    bool pending = true;
    std::optional<QByteArray> bytes;
};

// The state of one duplicates review, made for one findings record and dropped with
// its dialog. The findings' lists are copied; only this state's copies change, and
// only through the operations below, each with one `changed` signal.
class DuplicatesReviewScreen final
    : public QObject
    , public DuplicatesRemovalTarget
    , public std::enable_shared_from_this<DuplicatesReviewScreen> {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DuplicatesReviewScreen)
public:
    using WarningPresenter = std::function<QCoro::Task<>(QStringList tags, QStringList descriptions, bool several)>;
    using ConfirmPresenter = std::function<QCoro::Task<bool>(qint64 files)>;

    static std::shared_ptr<DuplicatesReviewScreen> create(
        DuplicatesFindings findings, ReviewOperations operations = ReviewOperations::standard());
    ~DuplicatesReviewScreen() override;

    const DuplicatesFindings &findings() const { return m_findings; }

    // DuplicatesRemovalTarget.
    bool isShown() const override { return m_shown; }
    const QList<FolderPairGroup> &contentGroups() const override { return m_contentGroups; }
    const QList<FolderPairGroup> &sameFolderGroups() const override { return m_sameFolderGroups; }
    const QList<CloseShotPhoto> &closeShots() const override { return m_closeShots; }
    const QMap<QString, QString> &decisions() const override { return m_decisions; }
    const QSet<int> &markedCloseShots() const override { return m_marked; }
    qint64 countFilesToTrash() const override;
    qint64 removalGeneration() const override { return m_generation; }
    void beginRemovalProgress(qint64 total) override;
    void setRemovalCurrentName(const QString &name) override;
    void advanceRemovalDone() override;
    void applyRemovalResult(const RemovalResult &result) override;
    void markCloseShot(int index) override;
    void storeDecision(const QString &key, const QString &choice) override;
    QCoro::Task<> showAnnotatedFileWarning(QStringList tags, QStringList descriptions, bool severalFiles) override;
    QCoro::Task<bool> confirmLastCopies(qint64 files) override;

    const std::optional<QString> &folderToEmpty() const { return m_folderToEmpty; }
    const QSet<QString> &expandedGroups() const { return m_expanded; }
    bool removalRunning() const { return m_removalRunning; }
    const QString &removalCurrentName() const { return m_removalCurrentName; }
    const QString &removalMessage() const { return m_removalMessage; }
    qint64 removalDone() const { return m_removalDone; }
    qint64 removalTotal() const { return m_removalTotal; }
    const QList<ReviewTab> &tabs() const { return m_tabs; }
    int selectedTab() const { return m_selectedTab; }
    ReviewTab selectedTabKind() const { return m_tabs.at(m_selectedTab); }
    const QHash<QString, CloseShotThumbnail> &closeShotThumbnails() const { return m_thumbnails; }
    // Steps started here that have not ended (look-ups, loads, the removal).
    int tasksRunning() const { return m_tasksRunning; }

    QString decisionFor(const QString &key) const { return m_decisions.value(key, pairChoice::both); }
    qint64 bytesToTrash() const;
    bool choiceHitsPhotosLibrary(const FolderPairGroup &group, const QString &choice) const;

    // What the frame shows.
    QString title(const AppLocalizations &t) const;
    QString tabLabel(int index) const;
    static QString explanationText(ReviewTab tab);
    QString trashButtonText(const AppLocalizations &t) const;
    bool trashButtonEnabled() const { return !m_removalRunning && countFilesToTrash() != 0; }
    bool cancelEnabled() const { return !m_removalRunning; }

    // Operations.
    void selectTab(int index);
    void showPhotosLibraryNotice();
    void setDecision(const FolderPairGroup &group, const QString &choice, std::optional<DuplicatePair> pair = {},
        std::optional<QString> key = {});
    void setFolderToEmpty(const QString &folder);
    void clearFolderToEmpty();
    void toggleGroupExpanded(const FolderPairGroup &group);
    void toggleCloseShotMark(int index);
    // The trash button: the removal starts at once; it asks only before giving up the
    // last copies of files.
    void startRemoval();
    // Cancel: the findings' onClose (closes the dialog, refreshes the pins).
    void cancel();
    // The close-shot thumbnail of a photo path, loaded on first use only.
    const CloseShotThumbnail &closeShotThumbnail(const CloseShotPhoto &photo);
    void setWarningPresenter(WarningPresenter presenter) { m_warning = std::move(presenter); }
    // Without one, giving up last copies is never confirmed.
    void setConfirmPresenter(ConfirmPresenter presenter) { m_confirm = std::move(presenter); }
    // The dialog has closed: pending look-ups and the removal change nothing more.
    void markClosed();

signals:
    void changed(const corvanta::ReviewChange &change);
    void closeShotThumbnailArrived(const QString &path);

private:
    DuplicatesReviewScreen(DuplicatesFindings findings, ReviewOperations operations);
    void initReview();
    void notify(ReviewChange::Kind kind, const QString &key = {}, int index = -1);
    void notice(const QString &text, qint64 durationMs);
    void track(QCoro::Task<> task);
    // Decision key -> copies and bytes it sends to the Trash when set to "a" or "b".
    struct KeyWeight {
        qint64 copies = 0;
        qint64 bytes = 0;
    };
    KeyWeight scanWeightOf(const QString &key) const;
    void weighAllKeys() const;
    // Every decided key's weight found, so a count is one look-up per decision.
    void weighDecidedKeys() const;
    KeyWeight weightOf(const QString &key) const { return m_keyWeights.value(key); }

    DuplicatesFindings m_findings;
    ReviewOperations m_operations;
    WarningPresenter m_warning;
    ConfirmPresenter m_confirm;
    bool m_shown = true;
    QList<FolderPairGroup> m_contentGroups;
    QList<FolderPairGroup> m_sameFolderGroups;
    QList<CloseShotPhoto> m_closeShots;
    QMap<QString, QString> m_decisions;
    std::optional<QString> m_folderToEmpty;
    QSet<int> m_marked;
    bool m_removalRunning = false;
    QString m_removalCurrentName;
    QString m_removalMessage;
    qint64 m_removalDone = 0;
    qint64 m_removalTotal = 0;
    qint64 m_generation = 0;
    QList<ReviewTab> m_tabs;
    int m_selectedTab = 0;
    QSet<QString> m_expanded;
    QHash<QString, CloseShotThumbnail> m_thumbnails;
    int m_tasksRunning = 0;
    // Weights of the keys counted so far (of every key once m_allKeysWeighed); dropped
    // when the lists change.
    mutable QHash<QString, KeyWeight> m_keyWeights;
    mutable bool m_allKeysWeighed = false;
};

} // namespace corvanta
