/*
 * Runs the export and import of tags and descriptions against a real catalogue, with the file
 * chooser, dialogs and password prompt replaced by answers the test sets beforehand. Exports are
 * checked by reading the archive back, imports by querying the tables, and both by the messages
 * shown and, for several failures, the log. The fixture holds the state the fakes read and record,
 * so a test sets the answers, runs one operation to its end and then inspects. The replacements
 * are installed globally, which is why teardown removes them before the fixture goes.
 */
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "core/zip_archive.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "platform/desktop_services.h"
#include "search/tags_backup.h"
#include "search/zip_password.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// These two values are repeated as literals in the SQL inserts below; the import matches files by
// hash, so both places must change together.
const QString kHashA = QStringLiteral("a0a0a0");
const QString kHashB = QStringLiteral("b1b1b1");
const QString kPassword = QStringLiteral("Passw0rd!x");
const QString kEntry = QStringLiteral("corvanta_tags.json");

// Built in local time because the archive name and the exported_at value are expected in local
// time, which lets the tests pass in any time zone.
qint64 localMs(int hour, int minute, int second, int ms)
{
    return QDateTime(QDate(2024, 5, 1), QTime(hour, minute, second, ms)).toMSecsSinceEpoch();
}

// Only chooseFile has an answer to give; the other two behave as if the user had cancelled. The
// name filters are kept so that a test can check what the import offered.
class FakeChooser final : public FolderChooser {
public:
    std::optional<QString> file;
    QStringList filters;
    QCoro::Task<std::optional<QString>> chooseFolder(const QString &, const QString &, const QString &) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> chooseFile(
        const QString &, const QString &, const QStringList &nameFilters) override
    {
        filters = nameFilters;
        co_return file;
    }
    QCoro::Task<std::optional<QString>> chooseSaveFile(const QString &, const QString &) override
    {
        co_return std::nullopt;
    }
};

// Keeps references only, so the database and the chooser must outlive it. `refreshes` counts the
// pin refreshes, which the tests use to tell a completed import from a failed or cancelled one.
class FakeHost final : public TagsBackupHost {
public:
    FakeHost(const SqlExecutor &db, FolderChooser &chooser)
        : db(db)
        , chooser(chooser)
    { }
    const SqlExecutor &catalogue() const override { return db; }
    bool homeExists() const override { return true; }
    QObject *uiContext() const override { return nullptr; }
    FolderChooser *folderChooser() const override { return &chooser; }
    QCoro::Task<> refreshPins() override
    {
        ++refreshes;
        co_return;
    }
    const SqlExecutor &db;
    FolderChooser &chooser;
    int refreshes = 0;
};

struct Shown {
    QString title;
    QString text;
};

// A real catalogue in a temporary home, the clock at 2024-05-01 14:03:05.250 local time,
// and recording dialogs that answer as the test says.
class TagsBackupTest : public ::testing::Test {
protected:
    // The member objects are constructed before this runs, so the temporary home and the fixed
    // clock are already in place when the log and the catalogue start.
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
        db = std::make_shared<CatalogueDatabase>();
        host = std::make_shared<FakeHost>(*db, chooser);
        // The lambdas read the fixture's fields when they are called, not now, so a test can
        // change an answer between two runs without installing them again.
        setTagsBackupDialogs(
            TagsBackupDialogs{[this](QObject *) -> QCoro::Task<std::optional<QString>> { co_return chooserAnswer; },
                [this](QObject *, QString title, QString text) -> QCoro::Task<> {
                    shown.push_back(Shown{title, text});
                    co_return;
                }});
        // Records the direction of each request, true for an export and false for an import, then
        // gives the prepared answer.
        setZipPasswordPresenter([this](QObject *, bool exporting) -> QCoro::Task<std::optional<QString>> {
            passwordAsks << exporting;
            co_return password;
        });
    }
    // The presenters capture `this` and the test limits are global, so leaving them set would
    // carry dangling pointers or forced failures into the next test. The database is closed before
    // the log is reset.
    void TearDown() override
    {
        setZipPasswordPresenter(nullptr);
        setTagsBackupDialogs({});
        tagsBackupTesting::setEntryCap(std::nullopt);
        zipTesting::setWriteFailureAfter(std::nullopt);
        runTask(closeCatalogueDatabase(*db));
        LogService::resetForTesting();
    }

    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    // Takes only the first column of each row, as display text, so queries that need two values
    // join them in SQL, such as `file_id || ':' || tag`.
    QStringList column(const QString &sql)
    {
        QStringList out;
        for (const ResultRow &row : runTask(selectRows(customSelect(*db, sql))))
            out << row.values().at(0).displayText();
        return out;
    }
    // A (id 1) tagged "mare" and "Estate"; B (id 2) tagged "mare" and described "Tramonto".
    void fillBoth()
    {
        exec(QStringLiteral(
            "INSERT INTO files (id, hash, name, size) VALUES (1, 'a0a0a0', 'a.jpg', 1), (2, 'b1b1b1', 'b.jpg', 2)"));
        // For file 1 "mare" goes in before "Estate", while documentFor lists "Estate" first, so
        // the exported order cannot simply be the order of insertion. The totals are three tags
        // and one description.
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare'), (1, 'Estate'), (2, 'mare')"));
        exec(QStringLiteral("UPDATE files SET description = 'Tramonto' WHERE id = 2"));
    }
    QString supportPath(const QString &name) const { return home.supportFolder() + QStringLiteral("/") + name; }
    // The pattern stops before the extension, so a partial file left behind under the same prefix
    // would be listed as well and break the count.
    QStringList archives() const
    {
        return QDir(home.supportFolder()).entryList({QStringLiteral("corvanta_backup_*")}, QDir::Files);
    }
    // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a
    // failed read the test goes on with whatever reached the buffer, and the caller's comparison
    // reports it too.
    QByteArray entryOf(const QString &path, const QString &pw)
    {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(readZipEntry(path, kEntry, pw, buffer, 1 << 20));
        return buffer.data();
    }
    // Gives an empty string when the log cannot be opened, so a check for an expected line then
    // fails instead of passing unnoticed.
    QString logText() const
    {
        QFile file(LogService::logFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Opening for writing truncates, so reusing a name replaces the earlier archive. The file is
    // closed when the function returns, before the caller reads the path. With the default
    // password the archive is unprotected.
    QString archiveFile(
        const QString &name, const QByteArray &json, const QString &pw = {}, const QString &entry = kEntry)
    {
        const QString path = home.path() + QStringLiteral("/") + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        writeZipEntry(file, entry, json, pw);
        return path;
    }
    void runExport() { runTask(exportTagsAndDescriptions(host)); }
    // An empty `pw` still counts as a confirmed prompt, because it becomes an engaged optional.
    // Cancelling needs nullopt, which this signature cannot carry, so the cancellation test sets
    // the fields itself.
    void runImport(const QString &path, const QString &pw)
    {
        chooser.file = path;
        password = pw;
        runTask(importTagsAndDescriptions(host));
    }

    // Members are destroyed in reverse order: `host` goes before the chooser and the database it
    // refers to, and `home` goes last.
    TempHome home;
    ManualClock clock{localMs(14, 3, 5, 250)};
    std::shared_ptr<CatalogueDatabase> db;
    FakeChooser chooser;
    std::shared_ptr<FakeHost> host;
    std::optional<QString> chooserAnswer;
    // Three states: nullopt is a cancelled prompt, an empty string asks for no protection, and
    // other text is the password.
    std::optional<QString> password;
    QList<bool> passwordAsks;
    std::vector<Shown> shown;
};

// Serves both as the expected export, compared byte for byte, and as import input. Key order,
// spacing and the timestamp matter: 14:03:05.250 is the fixture's clock, and some bad-input rows
// edit the version by replacing exact text.
QByteArray documentFor(const QString &a, const QString &b)
{
    return QStringLiteral(
        "{\"version\":1,\"exported_at\":\"2024-05-01T14:03:05.250\",\"tags\":[{\"hash\":\"%1\",\"tag\":\"Estate\"},"
        "{\"hash\":\"%1\",\"tag\":\"mare\"},{\"hash\":\"%2\",\"tag\":\"mare\"}],"
        "\"descriptions\":[{\"hash\":\"%2\",\"description\":\"Tramonto\"}]}")
        .arg(a, b)
        .toUtf8();
}

} // namespace

// The archive holds one entry with the fixed key order, and the success text names the counts and the path.
TEST_F(TagsBackupTest, ExportWritesTheDocumentProtectedOrNot)
{
    fillBoth();
    // Both rounds fall in the same minute and so write the same name. The unprotected archive
    // replaces the protected one, which keeps the listing at a single file.
    for (const QString &pw : {kPassword, QString()}) {
        SCOPED_TRACE(pw.toStdString());
        shown.clear();
        password = pw;
        runExport();
        // The name carries the clock down to the minute: 2024-05-01 14:03:05.250 gives
        // 20240501_1403, with seconds dropped.
        const QString path = supportPath(QStringLiteral("corvanta_backup_20240501_1403.zip"));
        ASSERT_EQ(archives(), QStringList{QStringLiteral("corvanta_backup_20240501_1403.zip")});
        EXPECT_EQ(entryOf(path, pw), documentFor(kHashA, kHashB));
        const AppLocalizations &t = currentTexts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, t.exportCompletedText());
        EXPECT_EQ(shown[0].text,
            t.exportedTagsAndTitlesText(3, 1) + QStringLiteral("\n\nFile ZIP salvato in:\n") + path
                + QStringLiteral("\n\nApribile con 7-Zip/WinZip usando la password scelta."));
    }
    EXPECT_EQ(passwordAsks, (QList<bool>{true, true}));
}

// A second export in the same minute replaces the first; one that breaks off halfway leaves it byte-identical.
TEST_F(TagsBackupTest, SecondExportReplacesAndAFailedOneKeepsTheEarlier)
{
    fillBoth();
    password = kPassword;
    runExport();
    // 30,000 ms moves the clock from 14:03:05.250 to 14:03:35.250, still within 14:03, so the file
    // name does not change. The added tag "zz" tells the second archive from the first.
    clock.advance(30'000);
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (2, 'zz')"));
    runExport();
    const QString path = supportPath(QStringLiteral("corvanta_backup_20240501_1403.zip"));
    ASSERT_EQ(archives().size(), 1);
    EXPECT_TRUE(entryOf(path, kPassword).contains("\"zz\""));

    // The bytes are saved before the forced failure, since the failing export aims at the same
    // name. A write straight into the final file would already have damaged it when the error
    // came.
    QFile earlier(path);
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    const QByteArray before = earlier.readAll();
    earlier.close();
    shown.clear();
    zipTesting::setWriteFailureAfter(60);
    runExport();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, currentTexts().exportErrorText());
    EXPECT_EQ(shown[0].text, QStringLiteral("Scrittura interrotta (prova)"));
    // The newline in the expected text pins the end of the log line, so nothing may follow the
    // detail.
    EXPECT_TRUE(logText().contains(QStringLiteral("_exportTagsAndDescriptions error: Scrittura interrotta (prova)\n")));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), before);
    EXPECT_EQ(archives().size(), 1);
}

// Nothing stored: the notice, no password asked, no file; a cancelled password writes nothing either.
TEST_F(TagsBackupTest, NothingToExportOrCancelledWritesNoFile)
{
    runExport();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, currentTexts().nothingToExportText());
    EXPECT_EQ(shown[0].text, currentTexts().noTagsOrTitlesText());
    EXPECT_TRUE(passwordAsks.isEmpty());

    // With data stored, the export gets past the empty-catalogue notice, so this time it is the
    // cancelled password that stops it, without a message.
    fillBoth();
    shown.clear();
    password = std::nullopt;
    runExport();
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(archives().isEmpty());
}

// Tags of known files land on their ids, unknown ones count only; a second import adds nothing; the dictionary is
// untouched.
TEST_F(TagsBackupTest, ImportAttachesToKnownFilesAndCountsAll)
{
    // Only hash A is known, and under id 5, so the expected rows "5:Estate" and "5:mare" can come
    // only from looking the hash up. The tag and the description for hash B have no file to go to.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (5, 'a0a0a0', 'a.jpg', 1)"));
    exec(QStringLiteral("INSERT INTO tag_dictionary (tag, use_count) VALUES ('mare', 4)"));
    const QString path = archiveFile(QStringLiteral("in.zip"), documentFor(kHashA, kHashB), kPassword);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        shown.clear();
        runImport(path, kPassword);
        EXPECT_EQ(column(QStringLiteral("SELECT file_id || ':' || tag FROM tags ORDER BY tag")),
            (QStringList{QStringLiteral("5:Estate"), QStringLiteral("5:mare")}));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, currentTexts().importCompletedText());
        // The message counts what the document holds, not what was added: three tags and one
        // description in both rounds, though only two tags are ever stored and the second round
        // adds none.
        EXPECT_EQ(shown[0].text, currentTexts().importedTagsAndTitlesText(3, 1));
        EXPECT_EQ(host->refreshes, round);
    }
    // "mare" was imported twice, yet its use count is still the 4 set above.
    EXPECT_EQ(column(QStringLiteral("SELECT tag || '=' || use_count FROM tag_dictionary")),
        QStringList{QStringLiteral("mare=4")});
    EXPECT_EQ(chooser.filters, QStringList{QStringLiteral("Backup Corvanta (*.zip *.corvanta)")});
    EXPECT_EQ(passwordAsks, (QList<bool>{false, false}));
}

// Tags over 1 KiB and descriptions over 64 KiB are refused one by one, with a log
// line; the others of the same archive are stored and counted.
TEST_F(TagsBackupTest, ImportRefusesTextsOverTheirBounds)
{
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (5, 'a0a0a0', 'a.jpg', 1)"));
    // One over each limit: 1025 ASCII characters are 1025 bytes against 1024, and 65,537 are one
    // more than 65,536.
    const QString longTag(1025, QLatin1Char('t'));
    const QString longDescription(65537, QLatin1Char('d'));
    // The euro sign takes three bytes, so 341 × 3 + 1 lands exactly on the limit, which must still
    // be accepted.
    const QString widest = QString(341, QChar(0x20AC)) + QStringLiteral("x"); // 1024 bytes in UTF-8
    const QByteArray document = QStringLiteral(
        "{\"version\":1,\"exported_at\":\"2024-05-01T14:03:05.250\",\"tags\":[{\"hash\":\"%1\",\"tag\":\"%2\"},"
        "{\"hash\":\"%1\",\"tag\":\"mare\"},{\"hash\":\"%1\",\"tag\":\"%3\"}],"
        "\"descriptions\":[{\"hash\":\"%1\",\"description\":\"%4\"}]}")
                                    .arg(kHashA, longTag, widest, longDescription)
                                    .toUtf8();
    runImport(archiveFile(QStringLiteral("in.zip"), document, kPassword), kPassword);
    EXPECT_EQ(
        column(QStringLiteral("SELECT tag FROM tags ORDER BY tag")), (QStringList{QStringLiteral("mare"), widest}));
    EXPECT_EQ(
        column(QStringLiteral("SELECT COALESCE(description, 'none') FROM files")), QStringList{QStringLiteral("none")});
    ASSERT_EQ(shown.size(), 1u);
    // Refused texts are left out of the totals, unlike tags of unknown files: three tags less the
    // long one make 2, and the only description is refused, which leaves 0.
    EXPECT_EQ(shown[0].text, currentTexts().importedTagsAndTitlesText(2, 0));
    const QStringList lines = corvanta::testing::logFileLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[TAGS] 1 tag oltre 1024 byte rifiutati")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[TAGS] 1 descrizioni oltre 65536 byte rifiutati")));
}

// 7-Zip's AES and ZipCrypto archives and an unprotected one import alike.
TEST_F(TagsBackupTest, ImportReadsSevenZipArchives)
{
    exec(QStringLiteral(
        "INSERT INTO files (id, hash, name, size) VALUES (1, 'a0a0a0', 'a.jpg', 1), (2, 'b1b1b1', 'b.jpg', 2)"));
    // The entry lies in its own folder and 7z runs from there, so it is stored under its bare
    // name. With a folder in front the import would not find it, as the bad-input test shows.
    home.writeFile(QStringLiteral("src/") + kEntry, documentFor(kHashA, kHashB));
    struct Row {
        const char *name;
        QStringList options;
        QString password;
    };
    const Row rows[] = {
        {"aes", {QStringLiteral("-mem=AES256"), QStringLiteral("-p") + kPassword}, kPassword},
        {"zipcrypto", {QStringLiteral("-mem=ZipCrypto"), QStringLiteral("-p") + kPassword}, kPassword},
        {"plain", {}, QString()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous archive brought in. Otherwise the later rows would find three
        // tags and the description already there and pass without importing anything.
        exec(QStringLiteral("DELETE FROM tags"));
        exec(QStringLiteral("UPDATE files SET description = NULL"));
        shown.clear();
        const QString path = home.path() + QStringLiteral("/") + QString::fromLatin1(row.name) + QStringLiteral(".zip");
        QProcess process;
        process.setWorkingDirectory(home.path() + QStringLiteral("/src"));
        process.start(QStringLiteral("7z"),
            QStringList{QStringLiteral("a"), QStringLiteral("-tzip")} + row.options + QStringList{path, kEntry});
        // Needs a `7z` program on the search path. If it cannot be started the wait returns false
        // and the test stops here, before an import could fail for a misleading reason.
        ASSERT_TRUE(process.waitForFinished(60'000));
        ASSERT_EQ(process.exitCode(), 0);
        runImport(path, row.password);
        EXPECT_EQ(column(QStringLiteral("SELECT count(*) FROM tags")), QStringList{QStringLiteral("3")});
        EXPECT_EQ(column(QStringLiteral("SELECT description FROM files WHERE id = 2")),
            QStringList{QStringLiteral("Tramonto")});
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, currentTexts().importedTagsAndTitlesText(3, 1));
    }
}

// Every bad archive or document fails whole with its detail, logged, and writes nothing.
TEST_F(TagsBackupTest, BadInputFailsAndWritesNothing)
{
    // The file has hash A, for which the good document carries two tags. A tag count of zero
    // therefore shows that the failure came before anything was stored.
    exec(QStringLiteral(
        "INSERT INTO files (id, hash, name, size, description) VALUES (1, 'a0a0a0', 'a.jpg', 1, 'prima')"));
    const QByteArray good = documentFor(kHashA, kHashB);
    // The outermost bracket is the tags list itself, so its first element is another array and the
    // error names element 1. The parser must still get through 10,000 levels without exhausting
    // the stack or stopping at a depth limit.
    QByteArray deep = "{\"version\":1,\"tags\":";
    deep += QByteArray(10'000, '[') + QByteArray(10'000, ']') + ",\"descriptions\":[]}";
    // 0xC3 opens a two-byte sequence and needs a byte from 0x80 to 0xBF after it; 0x28 is a plain
    // parenthesis, so the text is invalid UTF-8.
    QByteArray badUtf8 = good;
    badUtf8.replace("Estate", "Est\xC3\x28te");
    struct Row {
        const char *name;
        QString path;
        QString password;
        std::optional<qint64> cap;
        QString detail;
    };
    // The archives are all written here, before the loop sets a cap. Two rows share p.zip, which
    // is harmless because they write the same document with the same password and differ only in
    // the one they try.
    const Row rows[] = {
        {"wrong password", archiveFile(QStringLiteral("p.zip"), good, kPassword), QStringLiteral("nope"), {},
            QStringLiteral("Incorrect passphrase")},
        {"protected, empty password", archiveFile(QStringLiteral("p.zip"), good, kPassword), QString(), {},
            QStringLiteral("Passphrase required for this entry")},
        {"not a zip", home.writeFile(QStringLiteral("n.zip"), "plain text, not an archive"), QString(), {},
            QStringLiteral("Unrecognized archive format")},
        {"empty file", home.writeFile(QStringLiteral("e.zip"), QByteArray()), QString(), {},
            QStringLiteral("Unrecognized archive format")},
        {"entry in a folder", archiveFile(QStringLiteral("x.zip"), good, {}, QStringLiteral("x/corvanta_tags.json")),
            QString(), {}, QStringLiteral("File backup non valido (corvanta_tags.json non trovato)")},
        {"version 2", archiveFile(QStringLiteral("v2.zip"), QByteArray(good).replace("\"version\":1", "\"version\":2")),
            QString(), {}, QStringLiteral("Versione non supportata")},
        {"no version", archiveFile(QStringLiteral("v0.zip"), QByteArray(good).replace("\"version\":1,", "")), QString(),
            {}, QStringLiteral("Versione non supportata")},
        {"malformed UTF-8", archiveFile(QStringLiteral("u.zip"), badUtf8), QString(), {},
            QStringLiteral("Il contenuto di corvanta_tags.json non è UTF-8 valido")},
        {"over the cap", archiveFile(QStringLiteral("c.zip"), good), QString(), 100,
            QStringLiteral("Voce corvanta_tags.json troppo grande (oltre 100 byte)")},
        {"tags nested 10,000 deep", archiveFile(QStringLiteral("d.zip"), deep), QString(), {},
            QStringLiteral("Elemento 1 di \"tags\": non è un oggetto")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        shown.clear();
        // Set for every row, also when empty, so that the cap of 100 bytes is lifted again before
        // the next row, whose 20,000 brackets would otherwise fail on size.
        tagsBackupTesting::setEntryCap(row.cap);
        runImport(row.path, row.password);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, currentTexts().importErrorText());
        EXPECT_EQ(shown[0].text, currentTexts().wrongPasswordOrCorruptedText(row.detail));
        EXPECT_TRUE(logText().contains(
            QStringLiteral("_importTagsAndDescriptions error: ") + row.detail + QStringLiteral("\n")));
        EXPECT_EQ(column(QStringLiteral("SELECT count(*) FROM tags")), QStringList{QStringLiteral("0")});
        EXPECT_EQ(column(QStringLiteral("SELECT description FROM files")), QStringList{QStringLiteral("prima")});
    }
    // Checked once after the loop: not one of the failed imports may have reached the pin refresh.
    EXPECT_EQ(host->refreshes, 0);
}

// A non-text value in element 3 fails there: elements 1 and 2 stay stored, the pins are not refreshed.
TEST_F(TagsBackupTest, TypeErrorKeepsTheElementsBeforeIt)
{
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (1, 'a0a0a0', 'a.jpg', 1)"));
    // Positions in the error text count from 1, so the number 5 sits in element 3. "quattro" is
    // valid but comes after it and must not be stored.
    const QByteArray json
        = "{\"version\":1,\"tags\":[{\"hash\":\"a0a0a0\",\"tag\":\"uno\"},{\"hash\":\"a0a0a0\",\"tag\":\"due\"},"
          "{\"hash\":\"a0a0a0\",\"tag\":5},{\"hash\":\"a0a0a0\",\"tag\":\"quattro\"}],\"descriptions\":[]}";
    runImport(archiveFile(QStringLiteral("t.zip"), json), QString());
    EXPECT_EQ(column(QStringLiteral("SELECT tag FROM tags ORDER BY tag")),
        (QStringList{QStringLiteral("due"), QStringLiteral("uno")}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
        currentTexts().wrongPasswordOrCorruptedText(QStringLiteral("Elemento 3 di \"tags\": \"tag\" non è un testo")));
    EXPECT_EQ(host->refreshes, 0);
}

// Cancelling the file chooser or the password ends the import silently.
TEST_F(TagsBackupTest, CancelledImportDoesNothing)
{
    const QString path = archiveFile(QStringLiteral("in.zip"), documentFor(kHashA, kHashB));
    // The chooser comes before the password prompt, so cancelling it must leave the prompt
    // unasked. The second run gets a file and is cancelled one step later, which accounts for the
    // single request.
    chooser.file = std::nullopt;
    runTask(importTagsAndDescriptions(host));
    EXPECT_TRUE(passwordAsks.isEmpty());
    chooser.file = path;
    password = std::nullopt;
    runTask(importTagsAndDescriptions(host));
    EXPECT_EQ(passwordAsks.size(), 1);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(host->refreshes, 0);
}

// Long lists cross several write requests in order, the failing element's position holds across them; an empty
// description is skipped uncounted.
TEST_F(TagsBackupTest, LongListsAndEmptyDescriptions)
{
    exec(QStringLiteral(
        "INSERT INTO files (id, hash, name, size, description) VALUES (1, 'a0a0a0', 'a.jpg', 1, 'vecchia')"));
    // Builds t0001 to t1200, padded to four digits, each element ending in a comma. The good
    // document chops the last comma off; the broken one keeps it, because element 1201 follows.
    QByteArray tags;
    for (int i = 1; i <= 1200; ++i)
        tags += QStringLiteral("{\"hash\":\"a0a0a0\",\"tag\":\"t%1\"},").arg(i, 4, 10, QLatin1Char('0')).toUtf8();
    const QByteArray good = "{\"version\":1,\"tags\":[" + tags.chopped(1)
        + "],\"descriptions\":[{\"hash\":\"a0a0a0\",\"description\":\"\"},"
          "{\"hash\":\"a0a0a0\",\"description\":\"nuova\"}]}";
    runImport(archiveFile(QStringLiteral("long.zip"), good), QString());
    EXPECT_EQ(column(QStringLiteral("SELECT count(*) FROM tags")), QStringList{QStringLiteral("1200")});
    EXPECT_EQ(column(QStringLiteral("SELECT description FROM files")), QStringList{QStringLiteral("nuova")});
    ASSERT_EQ(shown.size(), 1u);
    // Two descriptions are in the document but the total is 1: the empty one is not counted, and
    // the file ends up with "nuova".
    EXPECT_EQ(shown[0].text, currentTexts().importedTagsAndTitlesText(1200, 1));

    // Without this the 1200 tags of the first import would still be there, and the count below
    // would say nothing about the broken archive.
    exec(QStringLiteral("DELETE FROM tags"));
    shown.clear();
    const QByteArray broken
        = "{\"version\":1,\"tags\":[" + tags + "{\"hash\":null,\"tag\":\"x\"}],\"descriptions\":[]}";
    runImport(archiveFile(QStringLiteral("broken.zip"), broken), QString());
    // The 1200 elements ahead of the null hash stay stored, and the error names 1201, the position
    // in the whole list and not within one write request.
    EXPECT_EQ(column(QStringLiteral("SELECT count(*) FROM tags")), QStringList{QStringLiteral("1200")});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
        currentTexts().wrongPasswordOrCorruptedText(
            QStringLiteral("Elemento 1201 di \"tags\": \"hash\" non è un testo")));
}
