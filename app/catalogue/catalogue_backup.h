#pragma once

#include <QIODevice>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"
#include "catalogue/text_bounds.h"

namespace corvanta {

class CatalogueDatabase;

// The entry of a catalogue archive and the file it replaces.
inline constexpr const char *kCatalogueEntryName = "corvanta.db";

// Copies the open catalogue into `targetPath` with SQLite's online backup, as one
// request of the worker outside any transaction: every committed row, nothing of a
// transaction still open. The target is overwritten; throws CatalogueError.
QCoro::Task<> snapshotCatalogue(const CatalogueDatabase &database, QString targetPath);

// True when the file holds at least 15 bytes and they read "SQLite format 3".
bool hasSqliteHeader(const QString &path);

// Why an imported catalogue was refused, for the screen to word; the error's text
// says it in detail (Italian, as the log).
enum class CatalogueImportFailure {
    // The archive cannot be read: damaged, not a ZIP, or the password is wrong.
    ArchiveUnreadable,
    // No entry "corvanta.db" in the archive.
    EntryMissing,
    // The entry is not an SQLite database, or a damaged one.
    NotADatabase,
    // The entry is larger than any catalogue this program imports.
    TooLarge,
    // The entry does not fit on the support folder's disk.
    NotEnoughSpace,
    // A database, but not a catalogue of this program (tables, columns, values).
    NotACatalogue,
    // A catalogue of another schema version.
    UnsupportedVersion,
    // Writing the new catalogue failed (the disk).
    WriteFailed,
};

class CatalogueImportError final : public CatalogueError {
public:
    CatalogueImportError(CatalogueImportFailure kind, const QString &message, int sqliteCode = 0)
        : CatalogueError(message, sqliteCode)
        , m_kind(kind)
    { }
    CatalogueImportFailure kind() const { return m_kind; }

private:
    CatalogueImportFailure m_kind;
};

// No value of an imported catalogue may be longer (the settings' JSON lists included).
inline constexpr int kMaxImportedValueBytes = 16 * 1024 * 1024;

// Where the inflated entry of an import goes, judged by its first bytes before any
// reaches the target: refused unless it begins with an SQLite header that declares
// its own size (page count at offset 28 times page size at offset 16), and refused
// once it brings more bytes than declared. `sizeCap` bounds the declared size; the
// entry and the catalogue rebuilt from it must both fit in `spaceBytes`. A refused
// write fails; refusal() says why.
class CatalogueEntrySink final : public QIODevice {
    Q_OBJECT
public:
    CatalogueEntrySink(QIODevice &target, qint64 sizeCap, qint64 spaceBytes);
    // After the last chunk: an entry too short for a header is refused here.
    bool finish();
    const std::optional<CatalogueImportError> &refusal() const { return m_refusal; }
    // 0 until the header was read.
    qint64 declaredBytes() const { return m_declared; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override;

private:
    qint64 refuseWith(CatalogueImportFailure kind, const QString &message);
    bool judgeHeader();

    QIODevice &m_target;
    qint64 m_sizeCap;
    qint64 m_spaceBytes;
    QByteArray m_head;
    qint64 m_declared = 0;
    qint64 m_written = 0;
    std::optional<CatalogueImportError> m_refusal;
};

// What a rebuild left out: per table, the rows that broke the catalogue's constraints
// or bounds (and the copies and tags of files left out).
struct CatalogueImportReport {
    std::vector<std::pair<QString, qint64>> droppedRows;
    qint64 totalDropped() const;
    // "files 2, tags 1", empty when nothing was left out.
    QString summary() const;
};

// Builds `freshPath` (an empty or missing file) as a new catalogue of this program's
// own schema, then copies the imported file's rows into it table by table: nothing of
// the imported file's schema (views, triggers, defaults, checks, generated columns,
// its search tables) ever takes effect. The imported file is read only (immutable),
// on a defensive connection that trusts no schema; it must pass integrity_check, have
// schema version 1 and every table and column a new catalogue has. Rows that break a
// constraint (a second row of a fingerprint) or a bound (a name over 4 KiB) are left
// out and counted; so are copies and tags of files left out. The file is flushed to
// disk. Throws CatalogueImportError. Blocking: run it off the event loop.
CatalogueImportReport rebuildImportedCatalogue(const QString &importedPath, const QString &freshPath);

// Flushes a file, or a folder's entries (after a rename), to disk; false on failure.
bool syncPath(const QString &path);

} // namespace corvanta
