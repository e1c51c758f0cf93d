/*
 * Recording fakes for the duplicate finder's screens, its review and the removal's view of that
 * review; they note what they are told and draw nothing. The screens and the presenter append
 * short texts to an event list, and a presenter given the screens' own list yields one order
 * across both. The removal target is a set of public fields that a test fills beforehand and reads
 * afterwards. The coroutine methods run to their end without waiting for anything.
 */
#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "search/duplicates_review.h"
#include "search/duplicates_screens.h"

namespace corvanta::testing {

// The finder's screens, recording what was shown in one event list.
class RecordingDuplicatesScreens final : public DuplicatesScreens {
public:
    class Progress final : public DuplicatesProgressDialog {
    public:
        // The list is borrowed from the recorder, which therefore has to outlive the progress
        // dialogs it hands out.
        explicit Progress(QStringList &events)
            : events(events)
        { }
        void setPhase(const QString &phase) override { events << QStringLiteral("phase: ") + phase; }
        void close() override { events << QStringLiteral("progress closed"); }
        QStringList &events;
    };

    std::unique_ptr<DuplicatesProgressDialog> openProgress(QObject *, const QString &phase) override
    {
        events << QStringLiteral("progress: ") + phase;
        return std::make_unique<Progress>(events);
    }
    QCoro::Task<> showNoDuplicates(QObject *) override
    {
        events << QStringLiteral("no duplicates");
        co_return;
    }

    QStringList events;
};

// The review as a presenter that keeps the findings and closes at once.
class RecordingReviewPresenter final : public DuplicatesReviewPresenter {
public:
    explicit RecordingReviewPresenter(QStringList &events)
        : events(events)
    { }
    // onShow runs before the handle gets its close function and before the findings are kept, so a
    // hook that reads `shown` sees only the earlier reviews.
    QCoro::Task<> showReview(
        QObject *, std::shared_ptr<ReviewDialogHandle> handle, DuplicatesFindings findings) override
    {
        events << QStringLiteral("review");
        if (onShow)
            onShow();
        // The function captures the presenter, while the handle is shared and may live longer: the
        // presenter must still exist when close is called.
        handle->close = [this] { events << QStringLiteral("review closed"); };
        shown.append(std::move(findings));
        co_return;
    }
    QStringList &events;
    QList<DuplicatesFindings> shown;
    std::function<void()> onShow; // runs while the review is open
};

// The review's state as the removal sees it, with the review's own counting rule.
class FakeRemovalTarget final : public DuplicatesRemovalTarget {
public:
    bool shown = true;
    QList<FolderPairGroup> content;
    QList<FolderPairGroup> same;
    QList<CloseShotPhoto> shots;
    QMap<QString, QString> choices;
    QSet<int> marks;
    qint64 generation = 0;
    // Stays -1 until beginRemovalProgress, which tells a removal that never began from one of zero
    // files.
    qint64 total = -1;
    qint64 done = 0;
    QStringList names;
    std::optional<RemovalResult> result;
    QList<QPair<QStringList, QStringList>> warnings; // tags, descriptions
    std::function<void()> onWarning; // runs while a warning is open
    bool confirmAnswer = false; // the user's answer to the last-copies question
    QList<qint64> confirmations; // the files each question named

    bool isShown() const override { return shown; }
    const QList<FolderPairGroup> &contentGroups() const override { return content; }
    const QList<FolderPairGroup> &sameFolderGroups() const override { return same; }
    const QList<CloseShotPhoto> &closeShots() const override { return shots; }
    const QMap<QString, QString> &decisions() const override { return choices; }
    const QSet<int> &markedCloseShots() const override { return marks; }
    // A key without a decision counts as keeping both, so it adds nothing. For example, a folder
    // group of 3 pairs decided `neither` adds 6, one same-folder pair that keeps one side adds 1,
    // and two marked close shots add 2: the answer is 9.
    qint64 countFilesToTrash() const override
    {
        qint64 n = 0;
        for (const FolderPairGroup &g : content) {
            const QString c = choices.value(decisionKeyOfGroup(g), pairChoice::both);
            if (c != pairChoice::both)
                n += c == pairChoice::neither ? 2 * g.pairCount : g.pairCount;
        }
        // Same-folder groups are decided pair by pair, each pair under its own key, so pairCount
        // cannot be used here.
        for (const FolderPairGroup &g : same)
            for (const DuplicatePair &p : g.pairs) {
                const QString c = choices.value(decisionKeyOfPair(g, p), pairChoice::both);
                if (c != pairChoice::both)
                    n += c == pairChoice::neither ? 2 : 1;
            }
        return n + marks.size();
    }
    qint64 removalGeneration() const override { return generation; }
    void beginRemovalProgress(qint64 count) override
    {
        // A new number for each removal lets a caller holding an older one notice that another has
        // begun.
        ++generation;
        total = count;
        done = 0;
    }
    void setRemovalCurrentName(const QString &name) override { names << name; }
    void advanceRemovalDone() override { ++done; }
    void applyRemovalResult(const RemovalResult &r) override { result = r; }
    QCoro::Task<bool> confirmLastCopies(qint64 files) override
    {
        confirmations.append(files);
        co_return confirmAnswer;
    }
    // A set, so marking the same index twice still counts as one file.
    void markCloseShot(int index) override { marks.insert(index); }
    void storeDecision(const QString &key, const QString &choice) override { choices.insert(key, choice); }
    QCoro::Task<> showAnnotatedFileWarning(QStringList tags, QStringList descriptions, bool) override
    {
        // Recorded before the hook runs, so onWarning can already look at the warning it reacts
        // to.
        warnings.append({tags, descriptions});
        if (onWarning)
            onWarning();
        co_return;
    }
};

} // namespace corvanta::testing
