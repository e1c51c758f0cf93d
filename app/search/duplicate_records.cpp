/*
 * Builds the text keys that name folder groups and their pairs, tells whether a given key belongs
 * to a group, reads a row's tag, and holds the one shared review presenter. A pair's key is its
 * group's key with the two copy ids added, so the key builders and the two checks must keep to the
 * same layout. The presenter slot is reached only through its setter and getter.
 */
#include "search/duplicate_records.h"

#include <utility>

#include "search/duplicates_review.h"

namespace corvanta {

QString decisionKeyOfGroup(const FolderPairGroup &group)
{
    // The NULs keep the parts apart: without them "ab" with "c" and "a" with "bc" would give one
    // key.
    return group.volumeName + QChar(0) + group.folderA + QChar(0) + group.folderB;
}

QString decisionKeyOfPair(const FolderPairGroup &group, const DuplicatePair &pair)
{
    return decisionKeyOfGroup(group) + QChar(0) + QString::number(pair.copyIdA) + QChar(0)
        + QString::number(pair.copyIdB);
}

namespace {

// The length of the group's key at the head of `key`, or -1.
qsizetype groupKeyLength(const FolderPairGroup &group, QStringView key)
{
    const qsizetype length = group.volumeName.size() + 1 + group.folderA.size() + 1 + group.folderB.size();
    if (key.size() < length)
        return -1;
    qsizetype at = 0;
    for (const QString *part : {&group.volumeName, &group.folderA, &group.folderB}) {
        if (at > 0) {
            if (key.at(at) != QChar(0))
                return -1;
            ++at;
        }
        if (key.sliced(at, part->size()) != *part)
            return -1;
        at += part->size();
    }
    return length;
}

} // namespace

bool isKeyOfGroup(const FolderPairGroup &group, QStringView key)
{
    return groupKeyLength(group, key) == key.size();
}

bool isPairKeyOfGroup(const FolderPairGroup &group, QStringView key)
{
    const qsizetype length = groupKeyLength(group, key);
    // The character after the group's key must be a NUL, or a group ending in Foto would claim the
    // keys of one ending in Foto2.
    return length >= 0 && length < key.size() && key.at(length) == QChar(0);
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
