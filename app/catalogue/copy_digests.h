#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SqlExecutor;
class SqliteConnection;

// The whole-file digest of one copy, in the table copy_digests (copy_id, digest, size,
// mtime, checked_at) beside the catalogue's own: what proves the copy's bytes whole where
// the fingerprint only names the file. A row goes with its copy. All copies of one file
// that carry a digest carry the same: a digest that differs from the file's is damage,
// never recorded.
struct CopyDigest {
    QString digest;
    qint64 size = 0;
    std::optional<qint64> mtimeMs;
};

// The table and the trigger that drops a digest with its copy (every start, and new catalogues).
QCoro::Task<> createCopyDigestsTable(const SqlExecutor &executor);
void createCopyDigestsTable(SqliteConnection &db);

// Stores (or replaces) the digest of one copy, checked now.
QCoro::Task<> recordCopyDigest(const SqlExecutor &executor, qint64 copyId, CopyDigest digest);
void recordCopyDigest(SqliteConnection &db, qint64 copyId, const CopyDigest &digest, qint64 checkedAtMs);
// The digest the file's copies carry; none when no copy has one yet.
QCoro::Task<std::optional<QString>> recordedFileDigest(const SqlExecutor &executor, qint64 fileId);
// The same for the file with this fingerprint.
QCoro::Task<std::optional<QString>> recordedDigestOfHash(const SqlExecutor &executor, QString hash);
// The digest of one copy, none when it has none.
QCoro::Task<std::optional<QString>> recordedCopyDigest(const SqlExecutor &executor, qint64 copyId);

// The file's digest as a column "file_digest" for a statement whose copy row is `copyAlias`.
QString fileDigestColumn(const char *copyAlias);

} // namespace corvanta
