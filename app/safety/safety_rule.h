#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SqlExecutor;

// copies.status.
enum class CopyStatus : int {
    Ok = 0,
    Local = 1,
    Missing = 2
};

// The safety rule as SQL texts, pasted into every statement that counts or lists safe
// files; nothing stored replaces it. Each expects the enclosing statement to name the
// files row `mf` and keeps the aliases fcSafeB, vSafeB, fcSafeC, vSafeC, fc0 and cc for
// itself.
//
// True when a present copy lies on a backup volume and the present copies lie in at
// least two places. A place is a disk (volumes with one serial, and a disk's folder
// volumes "<serial>-<name>", are one; a volume without a serial is its own) and all copies
// without a volume together are one: two volumes over one folder never make two places.
const QString &safeFileCondition();
// The common table `cc` (file_id, copies, is_safe), for "WITH <this> SELECT ... FROM
// files mf LEFT JOIN cc ON cc.file_id = mf.id"; the same verdict as safeFileCondition.
const QString &safetyByFile();
// The places a file is known at over all its copies, missing ones included, "AS copies".
const QString &locationCount();
// Photo, video, audio or document with a present copy that is not safe.
const QString &unsafeMediaCondition();

// The disk a copy lies on, as SQL over the copy's alias and its LEFT JOINed volume's:
// the volume's serial less a folder volume's "-<name>", "id:<volume id>" when the
// volume's disk is unknown, NULL for a copy without a volume.
QString copyDiskKey(const char *copy, const char *volume);

// The counts and lists built on them.
QCoro::Task<qint64> countUnsafeFiles(const SqlExecutor &executor);
QCoro::Task<qint64> unsafeBytes(const SqlExecutor &executor);
// Every safe fingerprint (the phone merge's reply).
QCoro::Task<QStringList> safeFileHashes(const SqlExecutor &executor);
// Safe fingerprints that have a copy with status 0 (the phone API's list).
QCoro::Task<QStringList> syncedSafeFileHashes(const SqlExecutor &executor);
QCoro::Task<bool> isFileSafe(const SqlExecutor &executor, qint64 fileId);

} // namespace corvanta
