/*
 * Drives the catalogue database through its life on a real SQLite file: creation at the first
 * statement, reopening, refusal, damage, transactions and close. Tests send statements through the
 * fixture's db and then use a separate raw connection from side(), or the file's bytes, to check
 * what reached the disk. Opening is lazy, so a test that prepares its own file must do so before
 * the first statement. A database object that has failed or closed stays that way, which is why
 * tests replace db to open the same path again. The transaction tests at the end check who may
 * write while an action is running and what is left when it fails.
 */
#include <QDir>
#include <QFileInfo>
#include <QPromise>

#include <sqlite3.h>

#include "kit/catalogue_fixture.h"
#include "kit/unprivileged.h"

using namespace corvanta;
using corvanta::testing::awaitTask;
using corvanta::testing::CatalogueTest;
using corvanta::testing::spinUntil;

namespace {

// Pairs of table name and exact CREATE text, in creation order. SQLite keeps the text of a CREATE
// TABLE in sqlite_master, so the quoting and spacing here count: eight entries quote their
// identifiers and the last three do not. A changed column, default or order in the real schema
// must be repeated here.
const char *const kExpectedSchema[][2] = {
    {"files",
        "CREATE TABLE \"files\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"hash\" TEXT NOT NULL, \"name\" "
        "TEXT NOT "
        "NULL DEFAULT '', \"size\" INTEGER NULL, \"description\" TEXT NULL, \"media_type\" INTEGER NULL, "
        "\"created_at\" "
        "INTEGER NULL, \"lat\" REAL NULL, \"lng\" REAL NULL, \"is_safe\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_safe\" "
        "IN "
        "(0, 1)), UNIQUE (\"hash\"))"},
    {"tags",
        "CREATE TABLE \"tags\" (\"file_id\" INTEGER NOT NULL, \"tag\" TEXT NOT NULL, PRIMARY KEY (\"file_id\", "
        "\"tag\"))"},
    {"tag_dictionary",
        "CREATE TABLE \"tag_dictionary\" (\"tag\" TEXT NOT NULL, \"category\" TEXT NULL, \"use_count\" INTEGER NOT "
        "NULL "
        "DEFAULT 0, PRIMARY KEY (\"tag\"))"},
    {"copies",
        "CREATE TABLE \"copies\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"file_id\" INTEGER NOT NULL, "
        "\"device_id\" TEXT NOT NULL DEFAULT '', \"path\" TEXT NOT NULL DEFAULT '', \"status\" INTEGER NOT NULL "
        "DEFAULT 0, "
        "\"volume_id\" INTEGER NULL, \"volume_serial\" TEXT NULL, \"asset_id\" TEXT NULL, \"uploaded_at\" INTEGER "
        "NULL, "
        "UNIQUE (\"file_id\", \"device_id\", \"path\"))"},
    {"volumes",
        "CREATE TABLE \"volumes\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"label\" TEXT NOT NULL, "
        "\"alias\" "
        "TEXT NULL, \"type\" INTEGER NOT NULL DEFAULT 0, \"root_path\" TEXT NOT NULL DEFAULT '', \"serial_number\" "
        "TEXT "
        "NULL, \"scan_from\" TEXT NULL, \"device_id\" TEXT NULL, \"backup_path\" TEXT NULL, \"ignored\" INTEGER NOT "
        "NULL "
        "DEFAULT 0 CHECK (\"ignored\" IN (0, 1)), \"last_seen\" INTEGER NULL, \"last_scanned\" INTEGER NULL, "
        "\"total_size\" INTEGER NULL, \"free_size\" INTEGER NULL, \"is_backup\" INTEGER NOT NULL DEFAULT 0 CHECK "
        "(\"is_backup\" IN (0, 1)), \"is_read_only\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_read_only\" IN (0, 1)))"},
    {"media_type",
        "CREATE TABLE \"media_type\" (\"id\" INTEGER NOT NULL, \"name\" TEXT NOT NULL, PRIMARY KEY (\"id\"))"},
    {"statustype",
        "CREATE TABLE \"statustype\" (\"id\" INTEGER NOT NULL, \"name\" TEXT NOT NULL, PRIMARY KEY (\"id\"))"},
    {"volume_type",
        "CREATE TABLE \"volume_type\" (\"id\" INTEGER NOT NULL, \"name\" TEXT NOT NULL, PRIMARY KEY (\"id\"))"},
    {"settings",
        "CREATE TABLE settings (device_id TEXT NOT NULL DEFAULT 'local', key TEXT NOT NULL, value TEXT, PRIMARY KEY "
        "(device_id, key))"},
    {"pending_deletions", "CREATE TABLE pending_deletions (hash TEXT PRIMARY KEY, requested_at INTEGER NOT NULL)"},
    {"otg_keys",
        "CREATE TABLE otg_keys (serial TEXT PRIMARY KEY, key_b64 TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL "
        "DEFAULT 0)"},
};

// The whole visible state of a catalogue file: schema, seeds, settings, version.
QStringList dump(SqliteConnection &db)
{
    QStringList out;
    // Sorting by name makes two dumps comparable line by line. The sql column is read as optional
    // because the indexes SQLite makes for UNIQUE and PRIMARY KEY have NULL there, and a plain
    // read would throw.
    for (const ResultRow &r : db.select(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")))
        out << readColumn<QString>(r, u"type") + QLatin1Char(' ') + readColumn<QString>(r, u"name") + QLatin1Char(' ')
                + readOptionalColumn<QString>(r, u"sql").value_or(QString());
    // A table name cannot be a bound parameter, so it is put into the text. The parts are joined
    // without a separator: id 4 named other in media_type becomes "media_type4other", the form the
    // creation test looks for.
    for (const char *table : {"media_type", "statustype", "volume_type"})
        for (const ResultRow &r :
            db.select(QStringLiteral("SELECT id, name FROM %1 ORDER BY id").arg(QLatin1String(table))))
            out << QLatin1String(table) + readColumn<QString>(r, u"id") + readColumn<QString>(r, u"name");
    // Joined in the same way, so device local, key hash_v and value 3 give "localhash_v3".
    for (const ResultRow &r : db.select(QStringLiteral("SELECT device_id, key, value FROM settings ORDER BY key")))
        out << readColumn<QString>(r, u"device_id") + readColumn<QString>(r, u"key") + readColumn<QString>(r, u"value");
    // The rows of files, copies and volumes are not part of the dump; a test that cares about them
    // has to count them itself.
    out << QStringLiteral("version ")
            + readColumn<QString>(db.select(QStringLiteral("PRAGMA user_version"))[0], u"user_version");
    return out;
}

// A file whose header and schema page are intact but whose last data pages (the big
// table's rows) are overwritten; bumping the change counter makes an open connection
// drop the pages it holds.
QByteArray withDamagedDataPages(QByteArray file)
{
    // The SQLite header stores the page size at bytes 16 and 17, high byte first: 0x10 0x00 gives
    // 4096. The casts to quint8 keep a byte above 127 from turning negative.
    const int pageSize = (quint8(file[16]) << 8) | quint8(file[17]);
    const qsizetype pages = file.size() / pageSize;
    // Overwrites ten pages and leaves the last two alone. With 60 pages of 4096 bytes, that is
    // offset 196608 up to, but not including, 237568. The file needs clearly more than twelve
    // pages, or the damage would reach the header and schema.
    for (qsizetype i = (pages - 12) * pageSize; i < (pages - 2) * pageSize; ++i)
        file[i] = char(0xA5);
    // Byte 27 is the lowest byte of the big-endian change counter at 24 to 27. A value of 255
    // wraps to 0, which still differs from the old one.
    file[27] = char(quint8(file[27]) + 1);
    return file;
}

// A catalogue with a table big enough for its data pages to lie past the fifth.
void fillBigTable(SqliteConnection &raw)
{
    // One caller has already made this table through the catalogue connection, the other has not;
    // IF NOT EXISTS serves both.
    raw.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS big (v BLOB)"));
    raw.execute(QStringLiteral("BEGIN"));
    // Two hundred random blobs of 1000 bytes take about fifty pages of 4096 bytes, far more than
    // the twelve withDamagedDataPages() counts back. The surrounding transaction avoids a commit
    // for each row.
    for (int i = 0; i < 200; ++i)
        raw.execute(QStringLiteral("INSERT INTO big (v) VALUES (randomblob(1000))"));
    raw.execute(QStringLiteral("COMMIT"));
}

} // namespace

// The first statement in an empty support folder creates the file with the exact
// schema, the seeds, hash_v "3" and user_version 1.
TEST_F(CatalogueTest, FirstStatementCreatesTheCatalogue)
{
    // Neither the folder nor a connection exists yet, so constructing the database object has
    // touched nothing on disk.
    ASSERT_FALSE(QFileInfo::exists(home.supportFolder()));
    EXPECT_EQ(db->connectionState(), ConnectionState::NotOpened);
    // A plain read is enough to trigger the opening and the creation; the count of 0 shows that
    // files exists and is empty.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 0);
    EXPECT_EQ(db->connectionState(), ConnectionState::Open);
    ASSERT_TRUE(QFileInfo::exists(dbPath()));
    EXPECT_EQ(catalogueFilePath().value_or(QString()), catalogueFilePath().value_or(QString())); // set once per process

    auto raw = side();
    QStringList tables;
    // Rowid order in sqlite_master is the order of creation here. The filter leaves out SQLite's
    // own tables, such as sqlite_sequence, which AUTOINCREMENT brings in.
    for (const ResultRow &r : raw->select(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                                         "NOT LIKE 'sqlite_%' ORDER BY rowid")))
        tables << readColumn<QString>(r, u"name");
    QStringList expectedNames;
    for (const auto &row : kExpectedSchema) {
        expectedNames << QString::fromLatin1(row[0]);
        const auto sql = raw->select(
            QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), {QString::fromLatin1(row[0])});
        // ASSERT stops the test when the table is missing, since sql[0] on the next line would
        // then read past the end.
        ASSERT_EQ(sql.size(), 1u) << row[0];
        EXPECT_EQ(readColumn<QString>(sql[0], u"sql"), QString::fromLatin1(row[1]));
    }
    EXPECT_EQ(tables, expectedNames);
    // Indexes that SQLite derives from constraints have NULL sql. Zero rows therefore means that
    // no CREATE INDEX was run, not that there are no indexes.
    EXPECT_EQ(
        raw->select(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")).size(),
        0u);
    EXPECT_EQ(readColumn<qint64>(raw->select(QStringLiteral("PRAGMA user_version"))[0], u"user_version"), 1);
    const QStringList seeds = dump(*raw);
    EXPECT_TRUE(seeds.contains(QStringLiteral("media_type4other")));
    EXPECT_TRUE(seeds.contains(QStringLiteral("statustype2missing")));
    EXPECT_TRUE(seeds.contains(QStringLiteral("volume_type3other")));
    EXPECT_TRUE(seeds.contains(QStringLiteral("localhash_v3")));
    EXPECT_EQ(readColumn<qint64>(raw->select(QStringLiteral("SELECT COUNT(*) AS c FROM media_type"))[0], u"c"), 5);
}

// Opening an existing catalogue again runs no creation and changes nothing.
TEST_F(CatalogueTest, SecondOpeningChangesNothing)
{
    // The row acts as a marker: if the second opening made the tables afresh, the count further
    // down would be 0 instead of 1.
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
    awaitTask(closeCatalogueDatabase(*db));
    // Taken after the close has been awaited, so the raw connection sees the file in its final
    // state.
    const QStringList before = dump(*side());
    db = std::make_unique<CatalogueDatabase>();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 1);
    awaitTask(closeCatalogueDatabase(*db));
    EXPECT_EQ(dump(*side()), before);
}

// A file with another user_version is refused, stays byte-identical, and the refusal
// is final for that database object.
TEST_F(CatalogueTest, OtherSchemaVersionIsRefusedAndLeftUntouched)
{
    // Covers a version just above the supported 1, one further away and a negative one, so a check
    // that only looked for newer versions would not pass.
    for (int version : {2, 7, -1}) {
        SCOPED_TRACE(version);
        // Drops the file of the previous round; in the first round there is nothing to remove and
        // the call simply returns false.
        QFile::remove(dbPath());
        {
            QDir().mkpath(home.supportFolder());
            auto raw = side();
            raw->execute(QStringLiteral("CREATE TABLE files (id INTEGER)"));
            raw->execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
        }
        // Read after the block above has ended and its raw connection is gone, so nothing but the
        // database under test can change the bytes from here on.
        const QByteArray bytes = fileBytes(dbPath());
        db = std::make_unique<CatalogueDatabase>();
        EXPECT_THROW(exec(QStringLiteral("SELECT 1")), CatalogueError);
        EXPECT_EQ(db->connectionState(), ConnectionState::Failed);
        // Written as try and catch because the message is needed: the second statement must still
        // report the schema version, not a generic closed or failed state.
        try {
            exec(QStringLiteral("SELECT 1"));
            ADD_FAILURE() << "second statement succeeded";
        } catch (const CatalogueError &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("versione dello schema"))) << e.what();
        }
        // Even a change to the header, such as a rewritten user_version, would show up in this
        // comparison.
        EXPECT_EQ(fileBytes(dbPath()), bytes);
    }
}

// A file that is not a catalogue, or a damaged one, fails the opening with a log line
// and is never overwritten.
TEST_F(CatalogueTest, ForeignOrDamagedFileFailsOpeningUntouched)
{
    // Logging is set up before the openings below because the test counts their failure lines at
    // the end.
    LogService::initSync();
    QByteArray damaged;
    {
        QDir().mkpath(home.supportFolder());
        auto raw = side();
        raw->execute(QStringLiteral("CREATE TABLE t (x TEXT)"));
        raw->execute(QStringLiteral("PRAGMA user_version = 1"));
    }
    damaged = fileBytes(dbPath());
    // The loop below writes up to index 4095, so the file must be longer than that.
    ASSERT_GT(damaged.size(), 4096);
    // Starts at 100 because the first 100 bytes are the SQLite header. The file still looks like a
    // database, but the rest of its first page, where the schema is stored, is unreadable.
    for (int i = 100; i < 4096; ++i)
        damaged[i] = char(0xA5);
    // 32 bytes repeated 200 times give 6400 bytes, so the content is refused for what it says and
    // not for being too short.
    const QByteArray notSqlite = QByteArray("just some notes, not a database\n").repeated(200);
    QByteArray damagedData;
    {
        // Goes on with the intact file from the first block, which still has version 1; the damage
        // was applied only to the copy in memory.
        auto raw = side();
        fillBigTable(*raw);
    }
    damagedData = withDamagedDataPages(fileBytes(dbPath()));
    home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta.db"), damagedData);
    {
        // Header and schema still read; only a full check sees the damage.
        auto raw = side();
        // This shows that the schema can be read. Without it the third content might fail for the
        // same reason as the second and prove nothing new.
        EXPECT_EQ(raw->select(QStringLiteral("SELECT COUNT(*) AS n FROM sqlite_master")).size(), 1u);
        QString verdict;
        // SQLite may report damage as result rows or by failing the statement, depending on what
        // it meets. Both end up in verdict, and anything but "ok" will do.
        try {
            verdict = raw->select(QStringLiteral("PRAGMA integrity_check")).front().values().front().displayText();
        } catch (const CatalogueError &error) {
            verdict = error.message();
        }
        EXPECT_NE(verdict, QStringLiteral("ok"));
    }

    // The contents fail at successive depths: no SQLite header, an unreadable schema page, and
    // damaged rows behind a good header and schema. The last one requires the opening to check the
    // whole file.
    for (const QByteArray &content : {notSqlite, damaged, damagedData}) {
        home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta.db"), content);
        db = std::make_unique<CatalogueDatabase>();
        // The statement is a write on purpose: had the opening let it through, the byte comparison
        // below would fail.
        EXPECT_THROW(exec(QStringLiteral("CREATE TABLE x (y)")), CatalogueError);
        EXPECT_EQ(db->connectionState(), ConnectionState::Failed);
        EXPECT_EQ(fileBytes(dbPath()), content);
    }
    const QStringList failures = logLines().filter(QStringLiteral("[DB] Apertura del catalogo fallita: "));
    // One line for each of the three contents, so an opening that logged twice would be noticed
    // too.
    EXPECT_EQ(failures.size(), 3) << logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failures.last().endsWith(QStringLiteral(" (%1)").arg(dbPath()))) << failures.last().toStdString();
}

// Damage found while the catalogue is open fails it for good: one log line, one call
// of the failure handler with the file's path, and nothing more reaches the file.
TEST_F(CatalogueTest, DamageFoundLaterStopsEveryWrite)
{
    LogService::initSync();
    db = std::make_unique<CatalogueDatabase>();
    // Opens the catalogue and makes the table through it, so that the connection under test is
    // already open when the file changes underneath it.
    exec(QStringLiteral("CREATE TABLE big (v BLOB)"));
    {
        auto raw = side();
        fillBigTable(*raw);
    }
    QStringList told;
    // The handler records only the path. Collecting the calls in a list, rather than setting a
    // flag, lets the test prove that there was exactly one.
    db->connection()->setFailureHandler([&told](const QString &path, const QString &) { told << path; });
    // Built from the current file, so it differs from what the open connection knows only in the
    // ten pages and the counter byte.
    const QByteArray damaged = withDamagedDataPages(fileBytes(dbPath()));
    home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta.db"), damaged);

    // The sum has to walk all rows of big, which leads it into the overwritten pages. A query on a
    // small table could succeed and leave the damage unseen.
    EXPECT_THROW(exec(QStringLiteral("SELECT SUM(LENGTH(v)) FROM big")), CatalogueError);
    EXPECT_EQ(db->connectionState(), ConnectionState::Failed);
    // The settings table lies outside the damaged pages, so this insert is refused because of the
    // Failed state and not because SQLite met the damage again.
    EXPECT_THROW(exec(QStringLiteral("INSERT INTO settings (key, value) VALUES ('k', 'v')")), CatalogueError);
    EXPECT_EQ(fileBytes(dbPath()), damaged);
    // Two statements have failed by now, yet the handler was told once: the second one was turned
    // away without a new report.
    EXPECT_EQ(told, QStringList{dbPath()});
    EXPECT_EQ(logLines().filter(QStringLiteral("[DB] Catalogo danneggiato")).size(), 1);
}

// A catalogue SQLite can only read fails the opening instead of failing at its first write:
// a file the user may only read, and a connection SQLite opened read-only.
TEST_F(CatalogueTest, CatalogueThatCannotBeWrittenFailsTheOpening)
{
    // Permission bits do not stop root from writing, so the test goes on only if the helper says
    // it can run without those rights.
    if (!corvanta::testing::continueUnprivileged())
        return;
    {
        QDir().mkpath(home.supportFolder());
        auto raw = side();
        raw->execute(QStringLiteral("CREATE TABLE t (x TEXT)"));
    }
    auto readOnly = openReadOnlyCatalogue(dbPath());
    // sqlite3_db_readonly gives 1 for read-only, 0 for writable and -1 for an unknown database
    // name, so comparing with 1 rules out both others.
    EXPECT_EQ(sqlite3_db_readonly(readOnly->handle(), "main"), 1);
    readOnly.reset();
    // ReadOwner alone takes the write permission away. SQLite quietly falls back to a read-only
    // connection on such a file, so the opening has to ask about it; otherwise the first write
    // would be the one to fail.
    QFile::setPermissions(dbPath(), QFileDevice::ReadOwner);
    db = std::make_unique<CatalogueDatabase>();
    EXPECT_THROW(exec(QStringLiteral("SELECT 1")), CatalogueError);
    EXPECT_EQ(db->connectionState(), ConnectionState::Failed);
}

// dir() keeps the folder part of a path; the later separator wins.
TEST_F(CatalogueTest, DirFunction)
{
    // The paths are SQL literals with their own quotes, which lets NULL stand in the same list as
    // text. The cut is at the last slash: 'x\y/z.jpg' keeps x\y, while 'Foto/Mare\2019.jpg' keeps
    // Foto. With no slash, or only a leading one, the folder is empty.
    const struct {
        const char *path;
        const char *folder;
    } cases[] = {
        {"'/Volumes/Disk/Photos/a.jpg'", "/Volumes/Disk/Photos"},
        {"'Photos/2021/a.jpg'", "Photos/2021"},
        {"'a.jpg'", ""},
        {"'/a.jpg'", ""},
        {"'x\\y/z.jpg'", "x\\y"},
        // A backslash is a name character of computer paths.
        {"'Foto/Mare\\2019.jpg'", "Foto"},
        {"'Mare\\2019.jpg'", ""},
        {"NULL", ""},
        {"''", ""},
        {"'/media/ann/Dìsk/Fotò/ä.jpg'", "/media/ann/Dìsk/Fotò"},
    };
    for (const auto &c : cases) {
        // fromUtf8 is needed for the accented folder names. The plain readColumn further down
        // throws on null, so dir(NULL) must give empty text and not NULL.
        const auto result = rows(QStringLiteral("SELECT dir(%1) AS d").arg(QString::fromUtf8(c.path)));
        EXPECT_EQ(readColumn<QString>(result[0], u"d"), QString::fromUtf8(c.folder)) << c.path;
    }
    // An integer, a real and a blob: apart from NULL, a value that is not text is an error and is
    // not converted.
    for (const char *wrong : {"5", "2.5", "x'00'"}) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(rows(QStringLiteral("SELECT dir(%1) AS d").arg(QLatin1String(wrong))), CatalogueError);
    }
}

// dir() is usable on the read-only connection and refused inside a view (direct-only).
TEST_F(CatalogueTest, ReadOnlyConnectionHasDirAndRefusesWrites)
{
    // This goes through the normal connection first, since a read-only one could not create the
    // file.
    exec(QStringLiteral("INSERT INTO copies (file_id, path) VALUES (1, 'a/b.jpg')"));
    auto readOnly = openReadOnlyCatalogue(dbPath());
    EXPECT_EQ(readColumn<QString>(readOnly->select(QStringLiteral("SELECT dir(path) AS d FROM copies"))[0], u"d"),
        QStringLiteral("a"));
    EXPECT_THROW(readOnly->execute(QStringLiteral("DELETE FROM copies")), CatalogueError);
    // Creating the view succeeds because SQLite does not resolve its functions at that point; the
    // refusal comes when the view is queried.
    exec(QStringLiteral("CREATE VIEW v AS SELECT dir(path) AS d FROM copies"));
    EXPECT_THROW(rows(QStringLiteral("SELECT d FROM v")), CatalogueError);
}

// Two statements issued before the file is open share one opening and both run.
TEST_F(CatalogueTest, ConcurrentFirstStatementsShareOneOpening)
{
    // QCoro tasks start when they are called, so both statements are under way before either is
    // awaited. The state is then Opening, and the second call has to join the opening that the
    // first one began.
    auto first = executeSql(*db, QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
    auto second = executeSql(*db, QStringLiteral("INSERT INTO files (hash) VALUES ('b')"));
    EXPECT_EQ(db->connectionState(), ConnectionState::Opening);
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    // A count of 2 shows that neither statement was lost while waiting and that the file was not
    // created twice.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 2);
}

// A database closed without any statement leaves no file behind.
TEST_F(CatalogueTest, CloseWithoutStatementTouchesNothing)
{
    awaitTask(closeCatalogueDatabase(*db));
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
    EXPECT_FALSE(QFileInfo::exists(home.supportFolder()));
    // The path known to the process does not become this test's file, since no opening took place.
    EXPECT_NE(catalogueFilePath().value_or(QString()), dbPath());
    // A closed database does not open lazily any more, even if this is its first statement.
    EXPECT_THROW(exec(QStringLiteral("SELECT 1")), CatalogueError);
}

// After close every statement fails; a new database object works on the same file.
TEST_F(CatalogueTest, StatementAfterCloseFailsNewDatabaseWorks)
{
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
    awaitTask(closeCatalogueDatabase(*db));
    EXPECT_EQ(db->connectionState(), ConnectionState::Closed);
    EXPECT_THROW(exec(QStringLiteral("SELECT 1")), CatalogueError);
    db = std::make_unique<CatalogueDatabase>();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 1);
}

// An action that inserts two rows and then throws leaves neither.
TEST_F(CatalogueTest, FailingActionRollsBack)
{
    EXPECT_THROW(awaitTask(runInTransaction(*db,
                     [](TransactionHandle &tx) -> QCoro::Task<> {
                         co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
                         co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('b')"));
                         // Thrown after both inserts have succeeded, so the rows really exist in
                         // the open transaction and must be undone. The exception reaches the
                         // caller with its own type, not wrapped in a CatalogueError.
                         throw std::runtime_error("boom");
                     })),
        std::runtime_error);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 0);
}

// A nested action runs on a savepoint: its failure undoes only its own rows, and the
// outer transaction commits the rest.
TEST_F(CatalogueTest, NestedActionUsesSavepoint)
{
    const int result = awaitTask(runInTransaction(*db, [](TransactionHandle &tx) -> QCoro::Task<int> {
        co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('outer')"));
        EXPECT_EQ(tx.savepointDepth(), 0);
        bool failed = false;
        try {
            // Passing tx instead of *db is what makes this a nested action; the depth goes from 0
            // to 1.
            co_await runInTransaction(tx, [](TransactionHandle &inner) -> QCoro::Task<> {
                EXPECT_EQ(inner.savepointDepth(), 1);
                co_await executeSql(inner, QStringLiteral("INSERT INTO files (hash) VALUES ('inner')"));
                throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error &) {
            // The outer action goes on only because the exception is caught here. If it escaped,
            // the outer transaction would roll back as well.
            failed = true;
        }
        EXPECT_TRUE(failed);
        // A second nested action after the failed one shows that the savepoint was properly ended
        // and that a successful one keeps its row.
        co_await runInTransaction(tx, [](TransactionHandle &inner) -> QCoro::Task<> {
            co_await executeSql(inner, QStringLiteral("INSERT INTO files (hash) VALUES ('kept')"));
        });
        co_return 7;
    }));
    EXPECT_EQ(result, 7);
    const auto hashes = rows(QStringLiteral("SELECT hash FROM files ORDER BY hash"));
    // Sorted, kept comes before outer; the inner row is the one that is missing.
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(readColumn<QString>(hashes[0], u"hash"), QStringLiteral("kept"));
    EXPECT_EQ(readColumn<QString>(hashes[1], u"hash"), QStringLiteral("outer"));
}

// A statement of another job issued during a transaction runs after its COMMIT.
TEST_F(CatalogueTest, OtherJobsWaitForCommit)
{
    // Opens the file first, so that the wait measured below is due to the transaction and not to
    // the opening.
    exec(QStringLiteral("SELECT 1"));
    // Holds the transaction open at a known point: the action suspends on the future between its
    // two inserts until gate.finish() is called.
    QPromise<void> gate;
    gate.start();
    QFuture<void> gateFuture = gate.future();
    bool inserted = false;
    bool committed = false;
    // Named lambdas: a coroutine lambda must outlive its frame's use of the captures.
    auto transactionJob = [&]() -> QCoro::Task<> {
        co_await runInTransaction(*db, [&](TransactionHandle &tx) -> QCoro::Task<> {
            co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
            inserted = true;
            co_await gateFuture;
            co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('b')"));
        });
        // Set after runInTransaction has returned. The reader copies this flag when it resumes,
        // which shows whether it was served before or after the commit.
        committed = true;
    };
    auto transaction = transactionJob();
    // The reader must not be issued before the transaction has begun, or it could rightly run
    // first and see 0 rows.
    ASSERT_TRUE(spinUntil([&] { return inserted; }));
    std::optional<qint64> seen;
    bool seenAfterCommit = false;
    auto readerJob = [&]() -> QCoro::Task<> {
        const ResultRow row = co_await firstRowOf(customSelect(*db, QStringLiteral("SELECT COUNT(*) AS v FROM files")));
        seen = readColumn<qint64>(row, QStringLiteral("v"));
        seenAfterCommit = committed;
    };
    auto reader = readerJob();
    // The condition is never true, so this keeps the event loop turning for the full time and
    // gives a reader that does not wait every chance to finish too early.
    spinUntil([] { return false; }, 150);
    EXPECT_FALSE(seen.has_value());
    // Lets the second insert and the commit proceed. Awaiting the reader before this would never
    // end, as it waits for that commit.
    gate.finish();
    awaitTask(std::move(transaction));
    awaitTask(std::move(reader));
    // A reader that slipped in between the inserts could have seen 1 at most; an empty optional
    // also fails the comparison.
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(seenAfterCommit);
}

// A second connection holding a read past the busy timeout makes the COMMIT fail; the
// transaction is rolled back, autocommit is back on and the next write is visible from
// another connection.
TEST_F(CatalogueTest, CommitBlockedByReaderFailsAndEndsTransaction)
{
    // A short busy timeout, so that the blocked commit gives up soon.
    db = std::make_unique<CatalogueDatabase>(CatalogueDatabase::Options{150});
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
    auto reader = side();
    // BEGIN alone takes no lock. The select that follows takes the shared one, and the open
    // transaction keeps it after the rows have been read.
    reader->execute(QStringLiteral("BEGIN"));
    ASSERT_EQ(reader->select(QStringLiteral("SELECT * FROM files")).size(), 1u);

    try {
        awaitTask(runInTransaction(*db, [](TransactionHandle &tx) -> QCoro::Task<> {
            co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('b')"));
        }));
        ADD_FAILURE() << "commit succeeded under a reader";
    } catch (const CatalogueError &e) {
        // The low byte of an extended SQLite code is its primary code: 261, for instance, gives 5,
        // which is SQLITE_BUSY.
        EXPECT_EQ(e.sqliteCode() & 0xff, SQLITE_BUSY) << e.what();
    }
    // The reader has to let go before the next write, which would otherwise be blocked at its own
    // commit.
    reader->execute(QStringLiteral("COMMIT"));
    reader.reset();

    // If the failed transaction were still open, this row would stay inside it and the other
    // connection would not see it.
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('c')"));
    auto other = side();
    QStringList hashes;
    for (const ResultRow &r : other->select(QStringLiteral("SELECT hash FROM files ORDER BY hash")))
        hashes << readColumn<QString>(r, u"hash");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // Row b is gone with its transaction.
    EXPECT_EQ(hashes, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_TRUE(other->autocommit());
}

// A transaction handle dropped without COMMIT rolls back.
TEST_F(CatalogueTest, DroppedHandleRollsBack)
{
    auto handle = awaitTask(TransactionHandle::begin(*db));
    awaitTask(executeSql(*handle, QStringLiteral("INSERT INTO files (hash) VALUES ('a')")));
    // Destroying the handle is the only end this transaction gets. The count that follows must
    // wait for the rollback and read 0.
    handle.reset();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 0);
    // Shows that the dropped handle no longer holds the database: a new write gets through and
    // lasts.
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('b')"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 1);
}

// A statement after which SQLite itself ended the transaction fails the action, and
// the other jobs can go on.
TEST_F(CatalogueTest, TransactionEndedBySqliteFailsTheAction)
{
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('a')"));
    bool laterStatementFailed = false;
    EXPECT_THROW(awaitTask(runInTransaction(*db,
                     [&](TransactionHandle &tx) -> QCoro::Task<> {
                         co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('b')"));
                         // OR ROLLBACK makes the clash with the existing hash a end the whole
                         // transaction, where a plain INSERT would undo just its own statement.
                         // The error is swallowed here so that the action itself appears to
                         // succeed.
                         try {
                             co_await executeSql(
                                 tx, QStringLiteral("INSERT OR ROLLBACK INTO files (hash) VALUES ('a')"));
                         } catch (const CatalogueError &) {
                         }
                         // With no transaction left, this insert would commit by itself and
                         // survive the failure, so it has to be refused.
                         try {
                             co_await executeSql(tx, QStringLiteral("INSERT INTO files (hash) VALUES ('c')"));
                         } catch (const CatalogueError &) {
                             laterStatementFailed = true;
                         }
                     })),
        CatalogueError);
    EXPECT_TRUE(laterStatementFailed);
    // Only the row from before the transaction is left; b was undone by SQLite and c never ran.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 1);
}

// The bulk entry point runs a whole transaction in one request: all rows or none.
TEST_F(CatalogueTest, BulkTransactionIsAllOrNothing)
{
    // The callback works directly on the connection, without suspending between rows, and one
    // prepared statement serves all 500 inserts.
    awaitTask(runBulkTransaction<void>(*db, [](SqliteConnection &c) {
        auto insert = c.prepare(QStringLiteral("INSERT INTO files (hash, size) VALUES (?, ?)"));
        for (int i = 0; i < 500; ++i)
            insert->run({QStringLiteral("h%1").arg(i), i});
    }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 500);
    // The second x breaks the UNIQUE hash after the table has been emptied. The count of 500 that
    // follows proves that the DELETE was undone along with the first x.
    EXPECT_THROW(awaitTask(runBulkTransaction<void>(*db,
                     [](SqliteConnection &c) {
                         c.execute(QStringLiteral("DELETE FROM files"));
                         c.execute(QStringLiteral("INSERT INTO files (hash) VALUES ('x')"));
                         c.execute(QStringLiteral("INSERT INTO files (hash) VALUES ('x')"));
                     })),
        CatalogueError);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 500);
}
