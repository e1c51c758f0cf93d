#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "search/duplicate_records.h"

class QObject;

namespace corvanta {

// The review's state as the removal and the look-ups read and change it. The review
// screen implements it; it stays valid after the screen closed (isShown() false).
class DuplicatesRemovalTarget {
public:
    virtual ~DuplicatesRemovalTarget() = default;

    // The review is still shown; nothing but the log changes once it is not.
    virtual bool isShown() const = 0;

    virtual const QList<FolderPairGroup> &contentGroups() const = 0;
    virtual const QList<FolderPairGroup> &sameFolderGroups() const = 0;
    virtual const QList<CloseShotPhoto> &closeShots() const = 0;
    // Decision key -> choice; an absent key reads as "both".
    virtual const QMap<QString, QString> &decisions() const = 0;
    virtual const QSet<int> &markedCloseShots() const = 0;
    // How many copies the present decisions and marks send to the Trash.
    virtual qint64 countFilesToTrash() const = 0;

    // Counts up once per removal run started; a look-up that outlived a start is stale.
    virtual qint64 removalGeneration() const = 0;
    // Starts a run's progress (and its generation); each call redraws.
    virtual void beginRemovalProgress(qint64 total) = 0;
    virtual void setRemovalCurrentName(const QString &name) = 0;
    virtual void advanceRemovalDone() = 0;
    virtual void applyRemovalResult(const RemovalResult &result) = 0;
    // Before a removal that would leave files with no verified copy anywhere: true only
    // when the user confirmed it, naming how many files.
    virtual QCoro::Task<bool> confirmLastCopies(qint64 files) = 0;

    virtual void markCloseShot(int index) = 0;
    virtual void storeDecision(const QString &key, const QString &choice) = 0;
    // The annotated-file warning, awaited until it closes: one file or several.
    virtual QCoro::Task<> showAnnotatedFileWarning(QStringList tags, QStringList descriptions, bool severalFiles) = 0;
};

// Closes an open review from its own cancel button.
struct ReviewDialogHandle {
    std::function<void()> close;
};

// Shows the review dialog; the task ends when it has closed. The presenter fills the
// handle's close as it opens the dialog.
class DuplicatesReviewPresenter {
public:
    virtual ~DuplicatesReviewPresenter() = default;
    virtual QCoro::Task<> showReview(
        QObject *uiContext, std::shared_ptr<ReviewDialogHandle> handle, DuplicatesFindings findings)
        = 0;
};

// The review issue's screen registers itself here at library load; tests put fakes.
// Answers the presenter it replaced.
std::shared_ptr<DuplicatesReviewPresenter> setDuplicatesReviewPresenter(
    std::shared_ptr<DuplicatesReviewPresenter> presenter);
std::shared_ptr<DuplicatesReviewPresenter> duplicatesReviewPresenter();

} // namespace corvanta
