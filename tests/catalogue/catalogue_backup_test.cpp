/*
 * Tests how a catalogue is copied, checked on import and unpacked, using real SQLite files in the
 * fixture's temporary home. The snapshot test interleaves a copy with an open transaction. The
 * rebuild tests make a source file by hand, pass it through rebuild(), which turns success or
 * refusal into a Verdict, and compare the source's bytes before and after. The sink test needs no
 * database: it feeds made-up headers and zeros to CatalogueEntrySink and checks how much gets
 * through.
 */
#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <functional>

#include "catalogue/catalogue_backup.h"
#include "kit/catalogue_fixture.h"

using namespace corvanta;
using corvanta::testing::awaitTask;
using corvanta::testing::CatalogueTest;
using corvanta::testing::runTask;

namespace {

// A catalogue file as a new one is made, with `files` rows, ready to be changed.
std::unique_ptr<SqliteConnection> makeCatalogueFile(const QString &path, int files = 3)
{
    // The open mode would accept an existing file, so an earlier one is deleted first.
    QFile::remove(path);
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::ReadWriteCreate, 0);
    // Schema, version and rows are committed together, which also spares a disk sync for each of
    // the several hundred rows some cases ask for.
    db->execute(QStringLiteral("BEGIN"));
    catalogueOnCreate(*db);
    db->execute(QStringLiteral("PRAGMA user_version = 1"));
    for (int i = 0; i < files; ++i)
        db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES (?, ?)"),
            {QStringLiteral("h%1").arg(i), QStringLiteral("file %1 with a name long enough to fill pages").arg(i)});
    db->execute(QStringLiteral("COMMIT"));
    return db;
}

// The rebuild's verdict: "rebuilt" or the refusal's text.
struct Verdict {
    QString text;
    // Empty exactly when the rebuild succeeded.
    std::optional<CatalogueImportFailure> kind;
    // Left at its defaults after a refusal.
    CatalogueImportReport report;
};

// Only CatalogueImportError becomes a verdict; any other exception escapes and fails the test. The
// target is deleted first so that nothing left by an earlier case can affect the result.
Verdict rebuild(const QString &imported, const QString &fresh)
{
    QFile::remove(fresh);
    try {
        return {QStringLiteral("rebuilt"), std::nullopt, rebuildImportedCatalogue(imported, fresh)};
    } catch (const CatalogueImportError &error) {
        return {error.message(), error.kind(), {}};
    }
}

// The query must return at least one row and name its column n. It opens a connection of its own,
// so it sees what is really in the file.
qint64 countIn(const QString &path, const QString &sql)
{
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::ReadOnly, 0);
    return readColumn<qint64>(db->select(sql).front(), u"n");
}

class CatalogueBackupTest : public CatalogueTest {
protected:
    QString fixture() const { return home.path() + QStringLiteral("/import.db"); }
    QString rebuilt() const { return home.path() + QStringLiteral("/rebuilt.db"); }
};

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

} // namespace

// A snapshot taken while another job holds a transaction open waits for it: the copy has
// every committed row and both rows of that transaction, never one of them.
TEST_F(CatalogueBackupTest, SnapshotRunsBetweenTransactions)
{
    // Committed before the transaction begins, so this row belongs in the copy in any case.
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('a', 'a.jpg')"));
    const QString copy = home.supportFolder() + QStringLiteral("/snapshot.db");

    auto transaction = awaitTask(TransactionHandle::begin(*db));
    awaitTask(executeSql(*transaction, QStringLiteral("INSERT INTO files (hash, name) VALUES ('b', 'b.jpg')")));
    bool snapshotDone = false;
    // The lambda captures nothing because the closure dies at the end of this statement while its
    // coroutine lives on; parameters are kept in the coroutine frame. The path is taken by value,
    // and the two references point to objects that outlive the task.
    auto snapshot = [](const CatalogueDatabase &database, QString path, bool &done) -> QCoro::Task<> {
        co_await snapshotCatalogue(database, path);
        done = true;
    }(*db, copy, snapshotDone);
    // Gives the snapshot a chance to run too early. Without this, finding it unfinished below
    // would prove little.
    QCoreApplication::processEvents();
    awaitTask(executeSql(*transaction, QStringLiteral("INSERT INTO files (hash, name) VALUES ('c', 'c.jpg')")));
    EXPECT_FALSE(snapshotDone);
    // The commit ends the wait; only then is the snapshot run to its end.
    awaitTask(transaction->commit());
    runTask(std::move(snapshot));

    ASSERT_TRUE(snapshotDone);
    // Rows a, b and c. A copy that ignored the open transaction would have 1, and one taken
    // between its two inserts 2.
    EXPECT_EQ(countIn(copy, QStringLiteral("SELECT COUNT(*) AS n FROM files")), 3);
    EXPECT_EQ(countIn(copy, QStringLiteral("SELECT user_version AS n FROM pragma_user_version")), 1);
}

// Every kind of file that must not become the catalogue is refused with its reason and
// its kind, and the file itself is never changed.
TEST_F(CatalogueBackupTest, RebuildRefusesFilesThatAreNoCatalogue)
{
    struct Case {
        const char *name;
        // Writes the file under test to the given path and closes it again before returning.
        std::function<void(const QString &)> make;
        QString expected; // the message, or its start when it ends in "(" or ": "
        CatalogueImportFailure kind;
    };
    // ASSERT_TRUE needs a function that returns void and leaves only this lambda, not the whole
    // test.
    const auto writeBytes = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    using Kind = CatalogueImportFailure;
    const QString notDb = QStringLiteral("Il file non è un database SQLite valido");
    // The cases move from bytes that are not a database, through the version, to tables, columns
    // and values. The first two expect the bare message; where SQLite or the check adds detail,
    // only the start of the text is compared.
    const std::vector<Case> cases = {
        {"14 bytes", [&](const QString &p) { writeBytes(p, QByteArrayLiteral("SQLite format ")); }, notDb,
            Kind::NotADatabase},
        {"text", [&](const QString &p) { writeBytes(p, QByteArray(4096, 'x')); }, notDb, Kind::NotADatabase},
        {"header only",
            [&](const QString &p) { writeBytes(p, QByteArrayLiteral("SQLite format 3") + QByteArray(1000, '\0')); },
            notDb + QStringLiteral(" ("), Kind::NotADatabase},
        {"b-tree page overwritten",
            [&](const QString &p) {
                // With 400 rows the file has enough pages to damage one far from the start. The
                // reset closes the connection, so the bytes are changed behind no open database.
                makeCatalogueFile(p, 400).reset();
                QFile file(p);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                const qint64 size = file.size();
                ASSERT_GT(size, 8 * 4096);
                // Overwrites the last page but one, at 4096 bytes a page: in a file of 40960 bytes
                // that is 32768 to 36863. The header and first page stay whole, so the file still
                // opens and the damage is left for integrity_check to find.
                file.seek(size - 2 * 4096);
                file.write(QByteArray(4096, '\x5a'));
            },
            notDb + QStringLiteral(" (integrity_check: "), Kind::NotADatabase},
        {"user_version 0",
            [](const QString &p) { makeCatalogueFile(p)->execute(QStringLiteral("PRAGMA user_version = 0")); },
            QStringLiteral("Versione del catalogo non supportata (user_version 0)"), Kind::UnsupportedVersion},
        {"user_version 2",
            [](const QString &p) { makeCatalogueFile(p)->execute(QStringLiteral("PRAGMA user_version = 2")); },
            QStringLiteral("Versione del catalogo non supportata (user_version 2)"), Kind::UnsupportedVersion},
        {"no copies table",
            [](const QString &p) { makeCatalogueFile(p)->execute(QStringLiteral("DROP TABLE copies")); },
            QStringLiteral("Il file non è un catalogo Corvanta (manca copies)"), Kind::NotACatalogue},
        {"a column missing",
            [](const QString &p) {
                // The column is missing from an otherwise complete table, so the message has to
                // name both table and column.
                makeCatalogueFile(p)->execute(QStringLiteral("ALTER TABLE volumes DROP COLUMN alias"));
            },
            QStringLiteral("Il file non è un catalogo Corvanta (manca volumes.alias)"), Kind::NotACatalogue},
        // A view passes a check of names and columns; the catalogue would have no table.
        {"files is a view",
            [](const QString &p) {
                auto db = makeCatalogueFile(p);
                // The view has the same name, columns and rows as the real table; only its type in
                // the schema differs.
                db->execute(QStringLiteral("ALTER TABLE files RENAME TO real_files"));
                db->execute(QStringLiteral("CREATE VIEW files AS SELECT * FROM real_files"));
            },
            QStringLiteral("Il file non è un catalogo Corvanta (manca files)"), Kind::NotACatalogue},
        {"a generated column",
            [](const QString &p) {
                // The description column exists by name, but its value is computed on reading,
                // 100000 bytes for a row. It is reported just like a missing column.
                auto db = makeCatalogueFile(p, 0);
                db->execute(QStringLiteral("DROP TABLE files"));
                db->execute(QStringLiteral(
                    "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL, name TEXT NOT NULL, "
                    "size INTEGER NULL, description TEXT GENERATED ALWAYS AS (zeroblob(100000)) VIRTUAL, "
                    "media_type INTEGER NULL, created_at INTEGER NULL, lat REAL NULL, lng REAL NULL, "
                    "is_safe INTEGER NULL)"));
            },
            QStringLiteral("Il file non è un catalogo Corvanta (manca files.description)"), Kind::NotACatalogue},
        {"a value over 16 MiB",
            [](const QString &p) {
                // 17000000 bytes is just above 16 MiB, which is 16777216. The schema is in order
                // here, so the value alone causes the refusal.
                makeCatalogueFile(p, 0)->execute(QStringLiteral("INSERT INTO settings (device_id, key, value) "
                                                                "VALUES ('local', 'huge', zeroblob(17000000))"));
            },
            QStringLiteral("Il file non è un catalogo Corvanta ("), Kind::NotACatalogue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(fixture());
        c.make(fixture());
        // The maker has closed its connections by now, so any later difference comes from the
        // rebuild.
        const QByteArray before = fileBytes(fixture());
        const Verdict verdict = rebuild(fixture(), rebuilt());
        // An expected text that ends in an opening bracket or a colon is followed by detail that
        // is not fixed here.
        if (c.expected.endsWith(QLatin1Char('(')) || c.expected.endsWith(QLatin1String(": ")))
            EXPECT_TRUE(verdict.text.startsWith(c.expected)) << verdict.text.toStdString();
        else
            EXPECT_EQ(verdict.text.toStdString(), c.expected.toStdString());
        // A file accepted by mistake has no kind, so this fails as well as the text check.
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(fileBytes(fixture()), before);
    }
}

// The rebuilt catalogue has the program's own schema and nothing of the file's: no
// view, trigger or search table, our defaults, no check of its own, UNIQUE(hash); its
// rows come across, and those breaking a constraint or a bound are left out and counted.
TEST_F(CatalogueBackupTest, RebuildKeepsRowsNotSchema)
{
    {
        // The inner block closes the connection before the bytes are read; closing the last
        // connection also folds the WAL into the main file.
        auto db = makeCatalogueFile(fixture(), 0);
        db->execute(QStringLiteral("BEGIN"));
        // A hostile schema: a default of 100 MB, a check of its own on tags, no UNIQUE(hash).
        db->execute(QStringLiteral("DROP TABLE files"));
        // The default is an expression, so it costs nothing here; it would add 100 MB to each row
        // later inserted without a description.
        db->execute(QStringLiteral(
            "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL, name TEXT NOT NULL, "
            "size INTEGER NULL, description TEXT NULL DEFAULT (zeroblob(100000000)), media_type INTEGER NULL, "
            "created_at INTEGER NULL, lat REAL NULL, lng REAL NULL, is_safe INTEGER NULL)"));
        // Files 2 and 3 share the fingerprint 'b', which this table allows and the program's own
        // does not. File 4 gets a name of 5000 characters, above the 4096 limit.
        db->execute(QStringLiteral("INSERT INTO files (id, hash, name, description) VALUES "
                                   "(1, 'a', 'a.jpg', ''), (2, 'b', 'b.jpg', 'sea'), (3, 'b', 'again-b.jpg', ''), "
                                   "(4, 'c', ?, '')"),
            {QString(5000, QLatin1Char('n'))});
        // One copy for a file that survives and two for files that will be dropped; those two must
        // go as well.
        db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path) VALUES "
                                   "(1, 'pc', 'a.jpg'), (3, 'pc', 'again-b.jpg'), (4, 'pc', 'c.jpg')"));
        db->execute(QStringLiteral("DROP TABLE tags"));
        // This check refuses the tag 'beach', which the rebuilt catalogue must accept further
        // down.
        db->execute(QStringLiteral("CREATE TABLE tags (file_id INTEGER NOT NULL, tag TEXT NOT NULL, "
                                   "PRIMARY KEY (file_id, tag), CHECK (tag <> 'beach'))"));
        // Of the three tags, the one of 2000 characters is too long and 'x' belongs to a dropped
        // file, which leaves 'sun'.
        db->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'sun'), (2, ?), (3, 'x')"),
            {QString(2000, QLatin1Char('t'))});
        db->execute(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES "
                                   "('local', 'hash_v', '2'), ('phone', 'x', 'y')"));
        // The name contains a double quote, so SQL that puts it between quotes without doubling
        // the quote would break.
        db->execute(QStringLiteral("CREATE VIEW \"odd \"\"view\" AS SELECT * FROM files"));
        // Created after the copies went in, so it has not fired yet. If it came across, the first
        // new copy would empty the files table.
        db->execute(QStringLiteral("CREATE TRIGGER wipe AFTER INSERT ON copies BEGIN DELETE FROM files; END"));
        db->execute(QStringLiteral("CREATE TABLE search_meta (key TEXT PRIMARY KEY, value TEXT)"));
        db->execute(QStringLiteral("CREATE VIRTUAL TABLE search_index USING fts5(body)"));
        db->execute(QStringLiteral("COMMIT"));
        // SQLite cannot switch to WAL inside a transaction, so this follows the commit. The mode
        // is recorded in the file itself.
        db->execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    }
    const QByteArray before = fileBytes(fixture());

    const Verdict verdict = rebuild(fixture(), rebuilt());
    ASSERT_EQ(verdict.text, QStringLiteral("rebuilt"));
    EXPECT_EQ(fileBytes(fixture()), before) << "the imported file is only read";
    // Opening a WAL database in the usual way creates this side file next to it, so its absence
    // shows that the import leaves the folder alone too.
    EXPECT_FALSE(QFileInfo::exists(fixture() + QStringLiteral("-wal")));
    // Files 3 (a second 'b') and 4 (a name over 4 KiB); the copies of both; the long tag
    // and the tag of file 3.
    const std::vector<std::pair<QString, qint64>> expected{
        {QStringLiteral("files"), 2}, {QStringLiteral("tags"), 2}, {QStringLiteral("copies"), 2}};
    // Compared as an ordered list: files first, then tags, then copies, and only tables that lost
    // rows.
    EXPECT_EQ(verdict.report.droppedRows, expected);
    EXPECT_EQ(verdict.report.summary(), QStringLiteral("files 2, tags 2, copies 2"));

    // Opened for writing because the statements at the end insert into it.
    auto db = SqliteConnection::open(rebuilt(), SqliteConnection::Mode::ReadWriteCreate, 0);
    const auto names = [&](const QString &sql) {
        QStringList out;
        for (const ResultRow &row : db->select(sql))
            out << row.values().front().displayText();
        return out;
    };
    EXPECT_EQ(names(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger') OR name LIKE "
                                   "'search_%'")),
        QStringList{});
    EXPECT_EQ(names(QStringLiteral("SELECT name FROM files ORDER BY id")),
        (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
    EXPECT_EQ(names(QStringLiteral("SELECT path FROM copies")), QStringList{QStringLiteral("a.jpg")});
    EXPECT_EQ(names(QStringLiteral("SELECT tag FROM tags")), QStringList{QStringLiteral("sun")});
    EXPECT_EQ(
        names(QStringLiteral("SELECT value FROM settings WHERE key = 'hash_v'")), QStringList{QStringLiteral("2")})
        << "the imported settings come whole";
    EXPECT_EQ(names(QStringLiteral("PRAGMA user_version")), QStringList{QStringLiteral("1")});
    // The source was left in WAL mode; the rebuilt file has SQLite's default mode instead.
    EXPECT_EQ(names(QStringLiteral("PRAGMA journal_mode")), QStringList{QStringLiteral("delete")});
    EXPECT_EQ(names(QStringLiteral("SELECT name FROM pragma_table_info('volumes') WHERE name = 'orphan_backup_only'")),
        QStringList{QStringLiteral("orphan_backup_only")});
    EXPECT_EQ(names(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'trash_log'")),
        QStringList{QStringLiteral("trash_log")});

    // The program's own statements behave: a new file costs a row, a tag goes in, the
    // scan's upsert finds its row by fingerprint, a copy deletes nothing.
    const qint64 size = fileSize(rebuilt());
    db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES ('d', 'd.jpg')"));
    db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES ('e', 'e.jpg')"));
    // Two rows without a description must cost less than 64 KiB. With the source's default they
    // would add about 200 MB.
    EXPECT_LT(fileSize(rebuilt()) - size, 64 * 1024);
    db->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'beach')"));
    // ON CONFLICT(hash) is an error unless hash has a unique constraint, so this statement
    // succeeds only with the program's own table.
    db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES ('a', 'a2.jpg') ON CONFLICT(hash) DO UPDATE SET "
                               "name = excluded.name"));
    EXPECT_EQ(names(QStringLiteral("SELECT name FROM files WHERE hash = 'a'")), QStringList{QStringLiteral("a2.jpg")});
    db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path) VALUES (1, 'pc', 'x.jpg')"));
    // Files a, b, d and e: the upsert renamed a instead of adding a row. The source's trigger
    // would have left 0.
    EXPECT_EQ(names(QStringLiteral("SELECT COUNT(*) FROM files")), QStringList{QStringLiteral("4")});
}

// The header's own size bounds the inflated entry: anything else is refused by its
// first bytes, before they are written; a longer entry stops at the declared size.
TEST(CatalogueEntrySinkTest, HeaderBoundsTheEntry)
{
    // Builds the 100-byte SQLite header: 16 bytes of magic, then 84 zeros with the needed fields
    // filled in. Numbers are big-endian, so a page size of 4096 is stored as 0x10 0x00.
    const auto header = [](quint16 pageSize, quint32 pages, bool sizeValid = true) {
        QByteArray h = QByteArrayLiteral("SQLite format 3") + QByteArray(1, '\0');
        h += QByteArray(84, '\0');
        h[16] = char(pageSize >> 8);
        h[17] = char(pageSize & 0xff);
        // Writes three four-byte fields at once: the page count at 28, the change counter at 24
        // and, at 92, the counter value for which that page count holds. SQLite trusts the count
        // only if the two counters agree, so 7 against 8 makes it invalid.
        for (int i = 0; i < 4; ++i) {
            h[28 + i] = char((pages >> (24 - 8 * i)) & 0xff);
            h[24 + i] = char(i == 3 ? 7 : 0);
            h[92 + i] = char(i == 3 ? (sizeValid ? 7 : 8) : 0);
        }
        return h;
    };
    using Kind = CatalogueImportFailure;
    const qint64 gib = 1LL << 30;
    // Each row aims at one rule. A page size of 1000 is refused because it must be a power of two,
    // although its 2000 bytes match the two pages declared.
    const struct {
        const char *name;
        QByteArray first;
        // May be far below the declared size: 163840 pages of 65536 bytes declare 10 GiB, yet 10
        // MiB are on offer, so the refusal must come from the header.
        qint64 total; // bytes offered in all
        // The row for missing space declares 10 GiB with 16 GiB in both columns and is still
        // refused, so the sink asks for more free room than the declared size alone.
        qint64 sizeCap, space;
        std::optional<Kind> kind; // none: accepted
        // Bytes that reached the target; 0 means that even the header was held back.
        qint64 written;
    } rows[] = {
        {"two pages", header(4096, 2), 8192, gib, gib, std::nullopt, 8192},
        {"page size 1 is 65536", header(1, 1), 65536, gib, gib, std::nullopt, 65536},
        {"not SQLite", QByteArray(100, 'P'), 10 * 1024 * 1024, gib, gib, Kind::NotADatabase, 0},
        {"size not kept in the header", header(4096, 2, false), 8192, gib, gib, Kind::NotADatabase, 0},
        {"odd page size", header(1000, 2), 2000, gib, gib, Kind::NotADatabase, 0},
        {"10 GiB declared, over the cap", header(1, 163840), 10 * 1024 * 1024, gib, 64 * gib, Kind::TooLarge, 0},
        {"10 GiB declared, over the space", header(1, 163840), 10 * 1024 * 1024, 16 * gib, 16 * gib,
            Kind::NotEnoughSpace, 0},
        // Refused with the chunk that goes beyond: only the header was written.
        {"longer than declared", header(4096, 2), 10 * 1024 * 1024, gib, gib, Kind::TooLarge, 100},
        {"too short for a header", QByteArrayLiteral("SQLite format 3"), 15, gib, gib, Kind::NotADatabase, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QBuffer target;
        target.open(QIODevice::WriteOnly);
        CatalogueEntrySink sink(target, row.sizeCap, row.space);
        // Fed as an archive reader feeds it: the head first, then zeros in 64 KiB chunks.
        bool refused = sink.write(row.first) != row.first.size();
        const QByteArray chunk(64 * 1024, '\0');
        for (qint64 sent = row.first.size(); !refused && sent < row.total;) {
            // The last chunk is cut to fit: with two pages, 100 bytes of header leave 8092 to
            // send. In the row longer than declared a full chunk of 65536 follows, passes 8192 and
            // is refused whole, which leaves 100 written.
            const qint64 n = std::min<qint64>(chunk.size(), row.total - sent);
            refused = sink.write(chunk.constData(), n) != n;
            sent += n;
        }
        // finish() is asked only if no write was refused. The 15-byte row has nothing to send
        // after its head, so a shortfall can still show here.
        if (!refused)
            refused = !sink.finish();
        EXPECT_EQ(refused, row.kind.has_value());
        // An accepted entry must leave no refusal behind, and a refused one must give the kind in
        // its row.
        EXPECT_EQ(sink.refusal() ? std::optional<Kind>(sink.refusal()->kind()) : std::nullopt, row.kind);
        EXPECT_EQ(target.data().size(), row.written);
    }
}
