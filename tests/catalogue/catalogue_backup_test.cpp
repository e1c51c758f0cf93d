#include <QFile>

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
    QFile::remove(path);
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::ReadWriteCreate, 0);
    db->execute(QStringLiteral("BEGIN"));
    catalogueOnCreate(*db);
    db->execute(QStringLiteral("PRAGMA user_version = 1"));
    for (int i = 0; i < files; ++i)
        db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES (?, ?)"),
            {QStringLiteral("h%1").arg(i), QStringLiteral("file %1 with a name long enough to fill pages").arg(i)});
    db->execute(QStringLiteral("COMMIT"));
    return db;
}

QString provingError(const QString &path)
{
    try {
        proveImportedCatalogue(path);
    } catch (const CatalogueError &error) {
        return error.message();
    }
    return QStringLiteral("proved");
}

qint64 countIn(const QString &path, const QString &sql)
{
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::ReadOnly, 0);
    return readColumn<qint64>(db->select(sql).front(), u"n");
}

class CatalogueBackupTest : public CatalogueTest {
protected:
    QString fixture() const { return home.path() + QStringLiteral("/import.db"); }
};

} // namespace

// A snapshot taken while another job holds a transaction open waits for it: the copy has
// every committed row and both rows of that transaction, never one of them.
TEST_F(CatalogueBackupTest, SnapshotRunsBetweenTransactions)
{
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('a', 'a.jpg')"));
    const QString copy = home.supportFolder() + QStringLiteral("/snapshot.db");

    auto transaction = awaitTask(TransactionHandle::begin(*db));
    awaitTask(executeSql(*transaction, QStringLiteral("INSERT INTO files (hash, name) VALUES ('b', 'b.jpg')")));
    bool snapshotDone = false;
    auto snapshot = [](const CatalogueDatabase &database, QString path, bool &done) -> QCoro::Task<> {
        co_await snapshotCatalogue(database, path);
        done = true;
    }(*db, copy, snapshotDone);
    QCoreApplication::processEvents();
    awaitTask(executeSql(*transaction, QStringLiteral("INSERT INTO files (hash, name) VALUES ('c', 'c.jpg')")));
    EXPECT_FALSE(snapshotDone);
    awaitTask(transaction->commit());
    runTask(std::move(snapshot));

    ASSERT_TRUE(snapshotDone);
    EXPECT_EQ(countIn(copy, QStringLiteral("SELECT COUNT(*) AS n FROM files")), 3);
    EXPECT_EQ(countIn(copy, QStringLiteral("SELECT user_version AS n FROM pragma_user_version")), 1);
}

// Every kind of file that must not become the catalogue is refused with its reason.
TEST_F(CatalogueBackupTest, ProofRefusesFilesThatAreNoCatalogue)
{
    struct Case {
        const char *name;
        std::function<void(const QString &)> make;
        QString expected; // the message, or its start when it ends in "(" or ": "
    };
    const auto writeBytes = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    const QString notDb = QStringLiteral("Il file non è un database SQLite valido");
    const std::vector<Case> cases = {
        {"14 bytes", [&](const QString &p) { writeBytes(p, QByteArrayLiteral("SQLite format ")); }, notDb},
        {"text", [&](const QString &p) { writeBytes(p, QByteArray(4096, 'x')); }, notDb},
        {"header only",
            [&](const QString &p) { writeBytes(p, QByteArrayLiteral("SQLite format 3") + QByteArray(1000, '\0')); },
            notDb + QStringLiteral(" (")},
        {"b-tree page overwritten",
            [&](const QString &p) {
                makeCatalogueFile(p, 400).reset();
                QFile file(p);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                const qint64 size = file.size();
                ASSERT_GT(size, 8 * 4096);
                file.seek(size - 2 * 4096);
                file.write(QByteArray(4096, '\x5a'));
            },
            notDb + QStringLiteral(" (integrity_check: ")},
        {"user_version 0",
            [](const QString &p) { makeCatalogueFile(p)->execute(QStringLiteral("PRAGMA user_version = 0")); },
            QStringLiteral("Versione del catalogo non supportata (user_version 0)")},
        {"user_version 2",
            [](const QString &p) { makeCatalogueFile(p)->execute(QStringLiteral("PRAGMA user_version = 2")); },
            QStringLiteral("Versione del catalogo non supportata (user_version 2)")},
        {"no copies table",
            [](const QString &p) { makeCatalogueFile(p)->execute(QStringLiteral("DROP TABLE copies")); },
            QStringLiteral("Il file non è un catalogo Corvanta (manca copies)")},
        {"a column missing",
            [](const QString &p) {
                makeCatalogueFile(p)->execute(QStringLiteral("ALTER TABLE volumes DROP COLUMN alias"));
            },
            QStringLiteral("Il file non è un catalogo Corvanta (manca volumes.alias)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(fixture());
        c.make(fixture());
        const QByteArray before = fileBytes(fixture());
        const QString error = provingError(fixture());
        if (c.expected.endsWith(QLatin1Char('(')) || c.expected.endsWith(QLatin1String(": ")))
            EXPECT_TRUE(error.startsWith(c.expected)) << error.toStdString();
        else
            EXPECT_EQ(error.toStdString(), c.expected.toStdString());
        EXPECT_EQ(fileBytes(fixture()), before);
    }
}

// The file's own triggers, views and search tables are dropped before it may be
// used: a trigger on copies would run inside the program's own statements.
TEST_F(CatalogueBackupTest, ProofDropsSchemaCodeOfTheFile)
{
    {
        auto db = makeCatalogueFile(fixture());
        db->execute(QStringLiteral("CREATE VIEW \"odd \"\"view\" AS SELECT * FROM files"));
        db->execute(QStringLiteral("CREATE TRIGGER wipe AFTER INSERT ON copies BEGIN DELETE FROM files; END"));
        db->execute(QStringLiteral("CREATE TABLE search_changes (file_id INTEGER PRIMARY KEY)"));
        db->execute(QStringLiteral("CREATE TABLE search_meta (key TEXT PRIMARY KEY, value TEXT)"));
        db->execute(QStringLiteral("CREATE VIRTUAL TABLE search_index USING fts5(body)"));
        db->execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    }

    EXPECT_EQ(provingError(fixture()), QStringLiteral("proved"));

    auto db = SqliteConnection::open(fixture(), SqliteConnection::Mode::ReadWriteCreate, 0);
    EXPECT_TRUE(db->select(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger') "
                                          "OR name LIKE 'search_%'"))
                    .empty());
    db->execute(QStringLiteral("INSERT INTO copies (file_id, path) VALUES (1, 'a')"));
    EXPECT_EQ(readColumn<qint64>(db->select(QStringLiteral("SELECT COUNT(*) AS n FROM files")).front(), u"n"), 3);
    EXPECT_EQ(readColumn<QString>(db->select(QStringLiteral("PRAGMA journal_mode")).front(), u"journal_mode"),
        QStringLiteral("delete"));
}
