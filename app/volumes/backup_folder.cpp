/*
 * Keeps a backup volume's scan folder at or above its backup folder. The path helpers work on text
 * alone, without touching the disk or resolving links. coverBackupFolder reads the volume's row,
 * asks scanFolderCovering which folder to use, and, if that differs from the stored one, rewrites
 * the copy paths and then the scan folder.
 */
#include "volumes/backup_folder.h"

#include <QDir>

#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"

namespace corvanta {
namespace {

// "" and "/" both name a disk's root; no trailing "/" otherwise.
QString cleanFolder(const QString &folder)
{
    const QString clean = QDir::cleanPath(folder.isEmpty() ? QStringLiteral("/") : folder);
    // cleanPath reduces "./" to ".", which is taken as the root too.
    return clean.isEmpty() || clean == QLatin1String(".") ? QStringLiteral("/") : clean;
}

bool holds(const QString &outer, const QString &inner)
{
    // The added slash keeps siblings apart: "/photos" holds "/photos/2020" but not "/photos-old".
    // The root has its own case because adding a slash to it would give "//".
    return outer == QLatin1String("/") || inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

} // namespace

QString backupFolderPath(const QString &folder)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + QStringLiteral("Corvanta Backup");
    return folder + QStringLiteral("/Corvanta Backup");
}

std::optional<QString> scanFolderCovering(const QString &scanFolder, const QString &backupPath, bool rootAllowed)
{
    const QString scan = cleanFolder(scanFolder);
    const QString backup = cleanFolder(backupPath);
    // The folder goes back as it was given, not cleaned, so that coverBackupFolder's equality test
    // recognises an unchanged one.
    if (holds(scan, backup))
        return scanFolder;
    // Both are absolute on one disk, so they meet at "/" at the latest.
    const QStringList a = scan.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList b = backup.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList common;
    // Whole names are compared: "/data/photos" and "/data/phones" meet at "/data", not at
    // "/data/pho".
    for (qsizetype i = 0; i < a.size() && i < b.size() && a.at(i) == b.at(i); ++i)
        common << a.at(i);
    if (common.isEmpty())
        return rootAllowed ? std::optional<QString>(QStringLiteral("/")) : std::nullopt;
    return QLatin1Char('/') + common.join(QLatin1Char('/'));
}

QCoro::Task<BackupFolderCover> coverBackupFolder(const SqlExecutor &catalogue, qint64 volumeId, bool rootAllowed)
{
    QCoro::Task<BackupFolderCover> covering
        = runBulkTransaction<BackupFolderCover>(catalogue, [volumeId, rootAllowed](SqliteConnection &db) {
              BackupFolderCover cover;
              const std::vector<ResultRow> rows = db.select(
                  QStringLiteral("SELECT scan_from, backup_path, is_backup FROM volumes WHERE id = ?"), {volumeId});
              if (rows.empty())
                  return cover;
              const ResultRow &row = rows.front();
              cover.scanFolder = readOptionalColumn<QString>(row, u"scan_from");
              const std::optional<QString> backup = readOptionalColumn<QString>(row, u"backup_path");
              if (!readOptionalColumn<bool>(row, u"is_backup").value_or(false) || !backup || backup->isEmpty())
                  return cover;
              cover.backupPath = *backup;
              // A volume without a scan folder stores absolute copy paths: nothing to hold.
              if (!cover.scanFolder)
                  return cover;
              const std::optional<QString> wider = scanFolderCovering(*cover.scanFolder, *backup, rootAllowed);
              // A refusal writes nothing; the result still carries the stored scan folder and
              // backup path.
              if (!wider) {
                  cover.result = BackupFolderCover::Result::Refused;
                  return cover;
              }
              if (*wider == *cover.scanFolder)
                  return cover;
              const QString from = cleanFolder(*cover.scanFolder);
              const QString to = cleanFolder(*wider);
              // Moving from "/data/photos" to "/data" leaves "/photos", stripped to "photos", so
              // the copy path "a.jpg" becomes "photos/a.jpg". Moving to "/" keeps the whole of the
              // old folder: "data/photos".
              QString between = from.mid(to == QLatin1String("/") ? 0 : to.size());
              while (between.startsWith(QLatin1Char('/')))
                  between.remove(0, 1);
              if (!between.isEmpty()) {
                  // Two steps, so no new path meets an old one still waiting its turn: every
                  // rewritten path carries a mark no stored path has, then loses it.
                  db.execute(QStringLiteral("UPDATE copies SET path = char(1) || ? || path WHERE volume_id = ? "
                                            "AND path != '' AND substr(path, 1, 1) != '/'"),
                      {between + QLatin1Char('/'), volumeId});
                  // Rows are picked by the mark alone, so this touches just what the first
                  // statement rewrote; empty and absolute paths never got the mark.
                  db.execute(QStringLiteral("UPDATE copies SET path = substr(path, 2) WHERE volume_id = ? "
                                            "AND substr(path, 1, 1) = char(1)"),
                      {volumeId});
              }
              // Paths and scan folder must change together: with only one of them written, the
              // relative paths would name the wrong files.
              db.execute(QStringLiteral("UPDATE volumes SET scan_from = ? WHERE id = ?"), {*wider, volumeId});
              cover.result = BackupFolderCover::Result::Widened;
              cover.scanFolder = *wider;
              return cover;
          });
    co_return co_await std::move(covering);
}

} // namespace corvanta
