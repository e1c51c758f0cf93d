#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"
#include "core/path_service.h"

namespace corvanta {

class CatalogueDatabase;
class ReviewImages;

// Two copies of one file. Content pairs carry no paths; same-folder pairs carry both.
struct DuplicatePair {
    qint64 copyIdA = 0;
    qint64 copyIdB = 0;
    QString name;
    QString hash;
    qint64 size = 0;
    QString pathA;
    QString pathB;

    friend bool operator==(const DuplicatePair &, const DuplicatePair &) = default;
};

// One folder pair of one volume and the duplicate pairs found there; folderA equals
// folderB in same-folder groups. A count of -1 means the folder has none.
struct FolderPairGroup {
    QString volumeName;
    QString folderA;
    QString folderB;
    qint64 pairCount = 0;
    QList<DuplicatePair> pairs;
    qint64 folderAFileCount = -1;
    qint64 folderBFileCount = -1;

    friend bool operator==(const FolderPairGroup &, const FolderPairGroup &) = default;
};

// One photo of the close-shot search, by its representative copy.
struct CloseShotPhoto {
    qint64 fileId = 0;
    qint64 copyId = 0;
    QString hash;
    QString name;
    QString path;
    QString folder;
    qint64 size = 0;
    qint64 capturedAt = 0;

    friend bool operator==(const CloseShotPhoto &, const CloseShotPhoto &) = default;
};

// How the removal reaches the world outside the catalogue; the shell fills it in.
struct DuplicateServices {
    // Moves a file into the user's Trash; false when it was refused.
    std::function<QCoro::Task<bool>(QString path)> moveToTrash;
    // JPEG bytes of any file at a size, the cache untouched.
    std::function<QCoro::Task<std::optional<QByteArray>>(QString path, int size)> quickLookThumbnail;
    // What the review's screens reach: a plain-text notice at the foot of the window,
    // the default application, the loopback server and its image loader.
    std::function<void(QString text, qint64 durationMs)> showNotice;
    std::function<void(QString path)> openWithSystem;
    QString loopbackOrigin;
    std::shared_ptr<ReviewImages> images;
};

// What the review is built from: the three lists and what its removal works with.
struct DuplicatesFindings {
    QList<FolderPairGroup> contentGroups;
    QList<FolderPairGroup> sameFolderGroups;
    QList<CloseShotPhoto> closeShots;
    std::shared_ptr<CatalogueDatabase> database;
    // The controller's volume roots as they are when asked (disks come and go while
    // the review is open).
    std::function<VolumeRootMap()> volumeRoots;
    // Closes the review, then refreshes the pins.
    std::function<QCoro::Task<>()> onClose;
    // Refreshes the pins after a removal.
    std::function<QCoro::Task<>()> onChanged;
    DuplicateServices services;
};

// What a finished removal hands to the review.
struct RemovalResult {
    QSet<QString> finishedGroupKeys;
    QSet<QString> finishedPairKeys;
    QList<FolderPairGroup> remainingSameFolderGroups;
    QList<int> trashedCloseShotIndices;
    QStringList summaryLines;
    // Content groups that stay, rebuilt from the pairs that stay.
    QList<FolderPairGroup> remainingContentGroups;
    // Decisions that go back to "both": what they asked for could not be done safely
    // (the copy kept is gone or changed), so the user decides again.
    QSet<QString> resetDecisionKeys;
};

// The choices of a folder pair or pair.
namespace pairChoice {
inline const QString both = QStringLiteral("both");
inline const QString a = QStringLiteral("a");
inline const QString b = QStringLiteral("b");
inline const QString neither = QStringLiteral("neither");
} // namespace pairChoice

// volumeName, NUL, folderA, NUL, folderB.
QString decisionKeyOfGroup(const FolderPairGroup &group);
// The group key, NUL, copyIdA, NUL, copyIdB (decimal).
QString decisionKeyOfPair(const FolderPairGroup &group, const DuplicatePair &pair);
// Whether `key` is the group's key, or begins with it and a NUL (one of its pair keys),
// answered without building the key.
bool isKeyOfGroup(const FolderPairGroup &group, QStringView key);
bool isPairKeyOfGroup(const FolderPairGroup &group, QStringView key);
// The "tag" column of a result row; empty when null or absent.
QString tagOfRow(const ResultRow &row);

} // namespace corvanta
