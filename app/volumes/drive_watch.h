#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace corvanta {

// One of the user's standard home folders, as the system disk's own volumes use them.
struct UserFolder {
    QString englishName; // also the key of the folder in the list
    QString italianName;
    QString path; // absolute
};

// Pictures, Movies, Music, Documents and Desktop, in this order, where the user's
// folder settings put them; a folder that resolves to the home folder itself (an
// unset folder setting) is left out.
QList<UserFolder> defaultUserFolders();

// "Mac: " and the folder's name, Italian for the language code "it" (or none).
QString userFolderLabel(const UserFolder &folder, const QString &language);

// "[a, b]" as the drive log lines write lists.
QString bracketedList(const QStringList &items);

inline constexpr qint64 kDriveCheckEveryMs = 10'000;
inline constexpr qint64 kReconcileEveryMs = 600'000;
inline constexpr qint64 kThumbnailCatchUpEveryMs = 43'200'000;
inline constexpr qint64 kRecentBackupScanMs = 24LL * 3'600'000;

} // namespace corvanta
