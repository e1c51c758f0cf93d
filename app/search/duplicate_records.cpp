#include "search/duplicate_records.h"

#include <utility>

#include "search/duplicates_review.h"

namespace corvanta {

QString decisionKeyOfGroup(const FolderPairGroup &group)
{
    return group.volumeName + QChar(0) + group.folderA + QChar(0) + group.folderB;
}

QString decisionKeyOfPair(const FolderPairGroup &group, const DuplicatePair &pair)
{
    return decisionKeyOfGroup(group) + QChar(0) + QString::number(pair.copyIdA) + QChar(0)
        + QString::number(pair.copyIdB);
}

QString tagOfRow(const ResultRow &row)
{
    return readOptionalColumn<QString>(row, u"tag").value_or(QString());
}

namespace {
std::shared_ptr<DuplicatesReviewPresenter> &reviewPresenterSlot()
{
    static std::shared_ptr<DuplicatesReviewPresenter> presenter;
    return presenter;
}
} // namespace

std::shared_ptr<DuplicatesReviewPresenter> setDuplicatesReviewPresenter(
    std::shared_ptr<DuplicatesReviewPresenter> presenter)
{
    return std::exchange(reviewPresenterSlot(), std::move(presenter));
}

std::shared_ptr<DuplicatesReviewPresenter> duplicatesReviewPresenter()
{
    return reviewPresenterSlot();
}

} // namespace corvanta
