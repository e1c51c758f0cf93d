/*
 * Exercises export and import of the catalogue from the dialogs down to the bytes on disk. The
 * fixture starts a controller on a clock that stands still, mounts two fake disks and answers the
 * dialogs from its members; exportNow and importNow set those answers and run the operation to its
 * end. The tests then compare the recorded messages, the live tables, the files in the support
 * folder and the state kept under volume ids. A successful import replaces the database object, so
 * db() fetches the current one at each call. Global hooks inject failures around the file swap and
 * are reset in TearDown.
 */
#include <QDir>
#include <QProcess>
#include <QTimeZone>

#include <functional>
#include <string_view>

#include <qcoro/qcorotimer.h>

#include "catalogue/catalogue_backup.h"
#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "core/format_bytes.h"
#include "core/zip_archive.h"
#include "kit/fake_disk_source.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "search/search_query.h"
#include "search/zip_password.h"
#include "shell/catalogue_backup.h"
#include "shell/notice.h"
#include "shell/shell_fakes.h"
#include "texts/localization_scope.h"
#include "volumes/file_watchers.h"
#include "volumes/scan_checkpoint.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The first 100 bytes of an SQLite file whose header declares its size.
QByteArray sqliteHead(quint16 pageSize, quint32 pages)
{
    // The 15 characters and the first zero form SQLite's 16-byte signature; with the other 84
    // zeros the header is 100 bytes long.
    QByteArray h = QByteArrayLiteral("SQLite format 3") + QByteArray(85, '\0');
    // SQLite stores the page size big-endian at offset 16: 4096 is 0x1000, so the bytes are 0x10
    // and 0x00. The stored value 1 stands for 65536, which does not fit in 16 bits.
    h[16] = char(pageSize >> 8);
    h[17] = char(pageSize & 0xff);
    // The page count is a big-endian 32-bit number at offset 28. The shifts are 24, 16, 8 and 0,
    // so 2 pages become 00 00 00 02.
    for (int i = 0; i < 4; ++i)
        h[28 + i] = char((pages >> (24 - 8 * i)) & 0xff);
    return h;
}

// One message dialog as the program asked for it, kept in order of appearance.
struct Shown {
    QString title;
    QString text;
};

// Answers the file question from a member and cancels the other two, so an operation that asked
// for a folder or a save path would get nothing.
class ArchiveChooser final : public FolderChooser {
public:
    std::optional<QString> file;
    // Holds the filters of the latest chooseFile call; a test that cancels before the chooser
    // leaves them as they were.
    QStringList filters;
    QCoro::Task<std::optional<QString>> chooseFolder(const QString &, const QString &, const QString &) override
    {
        co_return std::nullopt;
    }
    // The answer is copied and the member stays set, so repeated imports read the same archive
    // until the test changes it.
    QCoro::Task<std::optional<QString>> chooseFile(const QString &, const QString &, const QStringList &f) override
    {
        filters = f;
        std::optional<QString> answer = file;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> chooseSaveFile(const QString &, const QString &) override
    {
        co_return std::nullopt;
    }
};

// A started controller over a real catalogue and real parts (its start-up sequence
// never runs: the clock stays still), two disks mounted under
// a fixture base, the local clock at 2024-05-01 14:03, every dialog answered and
// recorded.
class CatalogueBackupFlowTest : public ControllerTest {
protected:
    // The clock, the disks and the dialog answers are ready before the controller is made, so
    // nothing it does on starting meets the real ones.
    void SetUp() override
    {
        ControllerTest::SetUp();
        // The time is built in the local zone, so the archive name reads 20240501_1403 wherever
        // the test runs; the 10 seconds are not part of the name.
        clock.setEpochMs(QDateTime(QDate(2024, 5, 1), QTime(14, 3, 10)).toMSecsSinceEpoch());
        disks.mountSystemDisk();
        diskA = plug(QStringLiteral("Photos"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1111"));
        diskB = plug(QStringLiteral("Archive"), QStringLiteral("/dev/sdc1"), QStringLiteral("bbbb-2222"));
        services.folderChooser = &chooser;
        // No value means the password dialog was cancelled, while an empty string is an answer: go
        // on without a password.
        setZipPasswordPresenter([this](QObject *, bool) -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> answer = password;
            co_return answer;
        });
        // The functions fill the struct by position: the export or import chooser, the restore
        // confirmation, then the message. Swapping the first two would not compile, as their
        // results differ.
        setCatalogueBackupDialogs(CatalogueBackupDialogs{
            [this](QObject *) -> QCoro::Task<std::optional<QString>> {
                std::optional<QString> answer = chooserAnswer;
                co_return answer;
            },
            [this](QObject *) -> QCoro::Task<bool> {
                // Counted before the answer is given, so a test can tell a refused confirmation
                // from one that was not asked for.
                ++confirmations;
                co_return confirm;
            },
            [this](QObject *, QString title, QString text) -> QCoro::Task<> {
                shown.append({title, text});
                co_return;
            },
        });
        HomeParts parts;
        parts.catalogue = [](HomeController &h) { return std::make_unique<StartupCatalogue>(h); };
        parts.volumes = [](VolumesHost &h) { return std::make_unique<VolumesPart>(h); };
        make(std::move(parts)).start();
        // The start-up sequence does not run on the still clock, so the catalogue is opened by
        // hand here.
        runTask(controller->catalogue().open());
    }
    // The presenters and test hooks are global: one left behind would act in the next test, and
    // several of them capture this fixture or a test's locals.
    void TearDown() override
    {
        setZipPasswordPresenter(nullptr);
        setCatalogueBackupDialogs({});
        catalogueBackupTesting::setEntryCap(std::nullopt);
        catalogueBackupTesting::setBeforeSwap({});
        catalogueBackupTesting::setAfterSwap({});
        zipTesting::setWriteFailureAfter(std::nullopt);
        // After an import this is the new database, not the one SetUp opened. The checks cover a
        // SetUp that stopped before there was a controller or a database.
        if (controller && controller->catalogueDatabase())
            runTask(closeCatalogueDatabase(*controller->catalogueDatabase()));
        ControllerTest::TearDown();
    }

    // Mounts a fake disk at a real folder under the fixture base and returns that folder, to which
    // the tests add /Foto to get a volume's root.
    QString plug(const QString &name, const QString &device, const QString &uuid)
    {
        const QString root = base(name);
        // Both catalogues scan from /Foto, so the folder has to exist on the disk for the volume
        // to have a root.
        QDir().mkpath(root + QStringLiteral("/Foto"));
        disks.mount(root, device, platform::BlockFacts{name, uuid, QString(), QStringLiteral("sata"), false, false},
            platform::SpaceFacts{500'000, 250'000});
        return root;
    }

    // Runs an operation to its end. The manual clock stays still: the started
    // controller's start-up sequence waits on it and never runs here.
    // With runDue, what is due now on the manual clock runs too (a scan slot passed on
    // resumes its waiter in a later turn), still without moving time.
    void run(QCoro::Task<> task, bool runDue = false)
    {
        bool done = false;
        // The task and the flag are passed as parameters because those live in the coroutine's
        // frame; captures would be gone with this temporary lambda once the statement ends.
        auto wrapped = [](QCoro::Task<> t, bool &d) -> QCoro::Task<> {
            co_await std::move(t);
            d = true;
        }(std::move(task), done);
        // The work on the catalogue takes real time, hence the wait of up to 60 seconds. Due
        // timers are run inside the condition, so a waiter that becomes due during the operation
        // is resumed as well.
        ASSERT_TRUE(spinUntil(
            [&] {
                if (runDue)
                    clock.runDue();
                return done;
            },
            60'000));
    }

    // Take the reference anew after an import, which puts another database object in the
    // controller.
    CatalogueDatabase &db() const { return *controller->catalogueDatabase(); }
    void exec(const QString &sql, SqlArgs args = {}) { runTask(executeSql(db(), sql, std::move(args))); }
    // Reads the first column of each row and ignores others, so a query should select the one
    // value it wants. No rows give an empty list.
    QStringList column(const QString &sql)
    {
        QStringList out;
        for (const ResultRow &row : runTask(selectRows(customSelect(db(), sql))))
            out << row.values().front().displayText();
        return out;
    }
    QString dbPath() const { return home.supportFolder() + QStringLiteral("/corvanta.db"); }
    // The name follows from the time set in SetUp. As the clock stands still, each export of a
    // test writes to this same path.
    QString archivePath() const { return home.supportFolder() + QStringLiteral("/corvanta_db_20240501_1403.zip"); }
    // An unreadable or missing file gives an empty array, so two missing files compare as equal; a
    // test that needs the file checks for emptiness first.
    static QByteArray bytes(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Files of the support folder other than the catalogue, its log and archives.
    QStringList scratchFiles() const
    {
        // Names that start with a dot are hidden on Unix and would be skipped without the Hidden
        // flag, and the check for leftovers would then pass too easily.
        return QDir(home.supportFolder())
            .entryList({QStringLiteral(".corvanta_*"), QStringLiteral("*.zip.*"), QStringLiteral("*-journal")},
                QDir::Files | QDir::Hidden);
    }
    // The catalogue inside an archive, written out to a file of its own.
    QString entryOf(const QString &archive, const QString &pass = {})
    {
        // A second call overwrites the same file, so read the first entry before asking for
        // another.
        const QString out = home.path() + QStringLiteral("/entry.db");
        QFile file(out);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_TRUE(readZipEntry(archive, QStringLiteral("corvanta.db"), pass, file, 1LL << 30));
        return out;
    }
    // Opens the extracted file on its own connection, apart from the program's, and has SQLite
    // check its structure before reading. The names are sorted, so a comparison does not depend on
    // insertion order.
    static QStringList namesIn(const QString &dbFile)
    {
        auto c = SqliteConnection::open(dbFile, SqliteConnection::Mode::ReadOnly, 0);
        EXPECT_EQ(c->select(QStringLiteral("PRAGMA integrity_check")).front().values().front().displayText(),
            QStringLiteral("ok"));
        QStringList out;
        for (const ResultRow &r : c->select(QStringLiteral("SELECT name FROM files ORDER BY name")))
            out << r.values().front().displayText();
        return out;
    }
    // Lets the 7z program test the archive, so the format is judged by something other than the
    // code that wrote it. Exit code 0 means the test passed. 7z must be installed: if it cannot
    // start, the wait fails.
    int sevenZipTest(const QString &archive, const QString &pass)
    {
        QProcess p;
        p.start(QStringLiteral("7z"), {QStringLiteral("t"), QStringLiteral("-p") + pass, archive});
        EXPECT_TRUE(p.waitForFinished(60'000));
        return p.exitCode();
    }
    // Sets the answer the password dialog will give, which also stays for later operations; an
    // empty string exports without encryption.
    void exportNow(const QString &pass)
    {
        password = pass;
        run(exportDatabase(*controller));
    }
    // The confirmation keeps the value of confirm, true by default, so an import normally runs
    // through all its questions.
    void importNow(const QString &archive, const QString &pass)
    {
        chooser.file = archive;
        password = pass;
        run(importDatabase(*controller));
    }
    // The program's catalogue A: two volumes on the two disks, files, tags, settings.
    void fillCatalogueA()
    {
        // The serial numbers are the fake disks' ids in capitals without the hyphen: aaaa-1111
        // becomes AAAA1111. This ties the rows to the mounted disks, and /Foto is the folder that
        // plug creates.
        exec(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, serial_number, scan_from) VALUES "
                            "(1, 'Photos', 0, '/', 'AAAA1111', '/Foto'), (2, 'Archive', 0, '/', 'BBBB2222', '/Foto')"));
        exec(QStringLiteral("INSERT INTO files (id, hash, name, lat, lng) VALUES (1, 'ha', 'alps.jpg', 46.5, 8.0)"));
        exec(
            QStringLiteral("INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (1, 'pc', 'alps.jpg', 1)"));
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'montagna')"));
        // The row may exist already, so it is replaced. The value 12 is what the round trip later
        // expects from backupWarnDays().
        exec(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES ('local', ?, '12')"),
            {settingsKey::backupWarnDays});
    }
    // The same disks known under other ids, and other rows.
    void fillCatalogueB()
    {
        // Same serial numbers as in catalogue A but ids 7 and 8 in place of 1 and 2, so state
        // still kept under an old id after an import shows up.
        exec(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, serial_number, scan_from) VALUES "
                            "(7, 'Photos', 0, '/', 'AAAA1111', '/Foto'), (8, 'Archive', 0, '/', 'BBBB2222', '/Foto')"));
        exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (5, 'hb', 'beach.jpg')"));
    }

    FakeDiskSource disks;
    // Lies inside the test's own home folder; home belongs to the base class and so exists before
    // this member is built.
    FixtureMountBase base{home.path() + QStringLiteral("/mnt/")};
    QString diskA;
    QString diskB;
    ArchiveChooser chooser;
    // The default is an empty string, meaning no password; resetting it means the dialog is
    // cancelled.
    std::optional<QString> password = QString();
    std::optional<QString> chooserAnswer;
    bool confirm = true;
    int confirmations = 0;
    QList<Shown> shown;
};

} // namespace

// The export writes one archive named for the minute into the support folder, whose one
// entry is the live catalogue; with a password only that password opens it; a second
// export in the same minute replaces the first.
TEST_F(CatalogueBackupFlowTest, ExportWritesTheNamedArchive)
{
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('h1', 'one.jpg')"));
    exportNow(QString());

    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().databaseExportedText());
    // The message has to name the full path, which is how the user learns where the archive went.
    EXPECT_EQ(shown[0].text, currentTexts().backupSavedToText(archivePath()));
    EXPECT_EQ(namesIn(entryOf(archivePath())), QStringList{QStringLiteral("one.jpg")});
    EXPECT_EQ(sevenZipTest(archivePath(), QString()), 0);

    // A second row tells the two archives apart: the name is the same, so the content proves that
    // the file was replaced.
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('h2', 'two.jpg')"));
    exportNow(QStringLiteral("Passw0rd!x"));
    EXPECT_EQ(sevenZipTest(archivePath(), QStringLiteral("Passw0rd!x")), 0);
    EXPECT_NE(sevenZipTest(archivePath(), QStringLiteral("other")), 0);
    EXPECT_EQ(namesIn(entryOf(archivePath(), QStringLiteral("Passw0rd!x"))),
        (QStringList{QStringLiteral("one.jpg"), QStringLiteral("two.jpg")}));
    // Two exports ran in the same minute of the still clock, so one archive is expected and not
    // two.
    EXPECT_EQ(QDir(home.supportFolder()).entryList({QStringLiteral("*.zip")}).size(), 1);
    EXPECT_TRUE(scratchFiles().isEmpty());

    // Cancelling the password writes nothing.
    const QByteArray before = bytes(archivePath());
    // The list is cleared so that the check below sees just what the cancelled export shows.
    shown.clear();
    password.reset();
    run(exportDatabase(*controller));
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_EQ(bytes(archivePath()), before);
}

// A job holding a transaction across two awaited inserts when the export starts: the
// archive has both rows, never one.
TEST_F(CatalogueBackupFlowTest, ExportWaitsForAnOpenTransaction)
{
    // The transaction is opened by the test itself, which can then hold it across two separate
    // statements.
    auto transaction = runTask(TransactionHandle::begin(db()));
    runTask(executeSql(*transaction, QStringLiteral("INSERT INTO files (hash, name) VALUES ('a', 'a.jpg')")));
    bool done = false;
    // The export starts at once but is not awaited, so the test can continue with the transaction
    // while the export is pending.
    auto exporting = [](HomeController &h, bool &d) -> QCoro::Task<> {
        co_await exportDatabase(h);
        d = true;
    }(*controller, done);
    // Gives the export a chance to go ahead between the two inserts; if it did not wait, it could
    // read the catalogue with one row.
    QCoreApplication::processEvents();
    runTask(executeSql(*transaction, QStringLiteral("INSERT INTO files (hash, name) VALUES ('b', 'b.jpg')")));
    // Still pending after the second insert, because the transaction is not committed yet.
    EXPECT_FALSE(done);
    runTask(transaction->commit());
    ASSERT_TRUE(spinUntil([&] { return done; }, 60'000));

    EXPECT_EQ(namesIn(entryOf(archivePath())), (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
}

// An export that cannot read the catalogue or write the archive says why, logs it, and
// leaves an earlier archive as it was and no scratch file behind.
TEST_F(CatalogueBackupFlowTest, ExportFailuresLeaveEarlierArchives)
{
    exportNow(QString());
    const QByteArray earlier = bytes(archivePath());
    // bytes() gives an empty array for a missing file, so without this check the comparison below
    // could pass with no archive at all.
    ASSERT_FALSE(earlier.isEmpty());
    shown.clear();

    // The failure comes while the archive is being written, after an export has already left a
    // complete one under the same name.
    zipTesting::setWriteFailureAfter(100);
    exportNow(QStringLiteral("Passw0rd!x"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().exportErrorText());
    // The names are equal, so this holds only if the new archive takes the earlier one's place
    // after it has been written in full.
    EXPECT_EQ(bytes(archivePath()), earlier);
    EXPECT_TRUE(scratchFiles().isEmpty()) << scratchFiles().join(u' ').toStdString();
    // Lifted here so that the next failure can come from the missing catalogue alone.
    zipTesting::setWriteFailureAfter(std::nullopt);

    shown.clear();
    // On Unix an open file can be removed and its connection goes on working, so the failure shows
    // that the export looks for the file by its path.
    QFile::remove(dbPath());
    exportNow(QString());
    const QString expected = QStringLiteral("File DB non trovato: ") + dbPath();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().exportErrorText());
    EXPECT_EQ(shown[0].text, expected);
    EXPECT_TRUE(logMessages().join(u'\n').contains(QStringLiteral("_exportDatabase error: ") + expected));
}

// A exported with a password and imported by the program on B: A's rows, settings and
// volume ids are in use without a restart, the drives' volumes and watchers carry A's
// ids, the search finds A's tag, and the old ids' scan checkpoints are gone.
TEST_F(CatalogueBackupFlowTest, RoundTripReplacesTheCatalogue)
{
    fillCatalogueA();
    exportNow(QStringLiteral("Passw0rd!x"));
    const QString saved = home.path() + QStringLiteral("/a.zip");
    // Moved away from the export's own path, so the import reads an archive from elsewhere under
    // another name.
    ASSERT_TRUE(QFile::rename(archivePath(), saved));

    // The same database is emptied and filled as catalogue B, so A's rows can come back from the
    // archive alone.
    exec(QStringLiteral("DELETE FROM files"));
    exec(QStringLiteral("DELETE FROM copies"));
    exec(QStringLiteral("DELETE FROM tags"));
    exec(QStringLiteral("DELETE FROM volumes"));
    exec(QStringLiteral("DELETE FROM settings WHERE key = ?"), {settingsKey::backupWarnDays});
    fillCatalogueB();
    // Three traces of volume 7 are laid: a mounted root, a connect time and a scan checkpoint.
    // After the import the id means nothing, and each is looked for below.
    controller->volumes().mountVolume(7, diskA + QStringLiteral("/Foto"));
    controller->volumes().noteVolumeConnect(7, 1);
    ASSERT_TRUE(ScanCheckpoint(7).write(QStringLiteral("x.jpg"), 1));
    // Holding the old object keeps its address taken, so the pointers below can differ only if the
    // import made a new database.
    const auto oldDatabase = controller->catalogueDatabase();
    shown.clear();

    importNow(saved, QStringLiteral("Passw0rd!x"));

    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().importCompletedText());
    EXPECT_EQ(shown[0].text, currentTexts().databaseRestoredText());
    EXPECT_NE(controller->catalogueDatabase(), oldDatabase);
    EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("alps.jpg")});
    // The value is read from the running safety part and not from the table, which proves that the
    // imported settings were taken up.
    EXPECT_EQ(controller->safety().backupWarnDays(), 12);
    // The disks stayed mounted throughout; their serial numbers now lead to ids 1 and 2 where
    // catalogue B had 7 and 8.
    EXPECT_EQ(controller->volumes()._volumeRoots().keys(), (QList<qint64>{1, 2}));
    EXPECT_EQ(controller->volumes()._volumeRoots().value(1), diskA + QStringLiteral("/Foto"));
    EXPECT_FALSE(controller->volumes().lastVolumeConnectAt().contains(7));
    EXPECT_TRUE(controller->volumes().watchers().isWatching(1));
    EXPECT_TRUE(controller->volumes().watchers().isWatching(2));
    EXPECT_FALSE(controller->volumes().watchers().isWatching(7));
    EXPECT_FALSE(QFileInfo::exists(ScanCheckpoint(7).filePath()));
    const SearchRequest request{{QStringLiteral("montagna")}, std::nullopt, std::nullopt, QStringLiteral("/%")};
    // db() is the new database here. The tag exists in catalogue A alone, so a hit means that
    // search works on the imported rows.
    const auto found = runTask(db().runOnWorker<QList<MapPin>>(
        [request](SqliteConnection &c) { return searchCatalogue(c, request, true).pins; }));
    EXPECT_EQ(found.size(), 1);
    EXPECT_TRUE(scratchFiles().isEmpty());
    // The scan slot and the backup lock must be free again, or later scans and backups would be
    // refused.
    EXPECT_FALSE(controller->volumes().scanning());
    EXPECT_FALSE(controller->safety().backupRunLock().busy());
}

// Archives of another tool (AES of its own kind, the old ZIP encryption, none) import
// alike.
TEST_F(CatalogueBackupFlowTest, ImportsArchivesOfAnotherTool)
{
    fillCatalogueA();
    exportNow(QString());
    const QString folder = home.makeDir(QStringLiteral("tool"));
    // A plain export supplies a valid catalogue, which is then packed again by the other tool.
    const QString entry = entryOf(archivePath());
    // The tool names the entry after the file, and the import looks for exactly corvanta.db.
    ASSERT_TRUE(QFile::copy(entry, folder + QStringLiteral("/corvanta.db")));
    struct Case {
        const char *name;
        QStringList options;
        QString password;
    };
    const std::vector<Case> cases = {
        {"aes", {QStringLiteral("-pPassw0rd!x"), QStringLiteral("-mem=AES256")}, QStringLiteral("Passw0rd!x")},
        {"zipcrypto", {QStringLiteral("-pPassw0rd!x"), QStringLiteral("-mem=ZipCrypto")}, QStringLiteral("Passw0rd!x")},
        {"plain", {}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString archive = home.path() + QStringLiteral("/%1.zip").arg(QLatin1String(c.name));
        QProcess p;
        // Run inside the folder so that the entry is stored without a path; an entry in a folder
        // is refused, as the bad archives show.
        p.setWorkingDirectory(folder);
        p.start(QStringLiteral("7z"),
            QStringList{QStringLiteral("a"), QStringLiteral("-tzip")} + c.options
                + QStringList{archive, QStringLiteral("corvanta.db")});
        ASSERT_TRUE(p.waitForFinished(60'000));
        ASSERT_EQ(p.exitCode(), 0);
        // The name is a char pointer, so it is compared as a string_view; == on the pointers would
        // compare addresses.
        if (c.name == std::string_view("aes")) {
            // The other tool's AES entry is vendor version 2 (no CRC), unlike ours.
            EXPECT_TRUE(bytes(archive).contains(QByteArray::fromHex("0199070002004145")));
        }
        // Emptied before each round, so the row found afterwards comes from this archive and not
        // from the round before.
        exec(QStringLiteral("DELETE FROM files"));
        shown.clear();
        importNow(archive, c.password);
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].title, currentTexts().importCompletedText()) << shown[0].text.toStdString();
        EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("alps.jpg")});
    }
}

// Every bad archive is refused with its reason: the catalogue stays open, its file
// byte for byte, and no scratch file is left.
TEST_F(CatalogueBackupFlowTest, BadArchivesLeaveTheCatalogue)
{
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('h', 'kept.jpg')"));
    exportNow(QStringLiteral("Passw0rd!x"));
    const QString good = home.path() + QStringLiteral("/good.zip");
    ASSERT_TRUE(QFile::rename(archivePath(), good));
    // Kept in memory so that a case can damage a copy while good.zip stays intact for the password
    // cases.
    const QByteArray goodBytes = bytes(good);

    const QString fixtureDb = home.path() + QStringLiteral("/fixture.db");
    // Builds a catalogue file with the program's schema and user_version 1, then applies the
    // case's change. The change comes last, so it can override the version as well as the tables.
    const auto catalogueFile = [&](const std::function<void(SqliteConnection &)> &change) {
        // Without this a later case would open the previous case's tables and not start from an
        // empty file.
        QFile::remove(fixtureDb);
        auto c = SqliteConnection::open(fixtureDb, SqliteConnection::Mode::ReadWriteCreate, 0);
        catalogueOnCreate(*c);
        c->execute(QStringLiteral("PRAGMA user_version = 1"));
        change(*c);
        // The connection is closed before the file is read, so the bytes are those of a finished
        // database.
        c.reset();
        return bytes(fixtureDb);
    };
    // Packs the bytes under any entry name, valid or not. The file object closes at the return,
    // before the import opens the path.
    const auto archiveOf = [&](const QString &entryName, const QByteArray &data) {
        const QString path = home.path() + QStringLiteral("/bad.zip");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        writeZipEntry(file, entryName, data);
        return path;
    };
    // Writes the bytes as they are, for files that are no archive or a damaged one.
    const auto writeRaw = [&](const QByteArray &data) {
        const QString path = home.path() + QStringLiteral("/bad.zip");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
        return path;
    };
    // Taken by value once, as later cases overwrite the fixture file.
    const QByteArray validDb = catalogueFile([](SqliteConnection &) {});

    struct Case {
        const char *name;
        // A function and not a path: the cases share bad.zip, so each must build its archive just
        // before its own import. Built in advance, all would hold the last one.
        std::function<QString()> archive;
        QString password;
        QString detail; // the whole detail, or its start when it ends in "("
        // Replaces the limit on the entry's size for this case; without a value the test sets no
        // limit of its own.
        std::optional<qint64> cap;
    };
    const QString notDb = QStringLiteral("Il file non è un database SQLite valido");
    const QString missing = QStringLiteral("File corvanta.db non trovato nel backup");
    const std::vector<Case> cases = {
        {"wrong password", [&] { return good; }, QStringLiteral("wrong"), QStringLiteral("Incorrect passphrase"),
            std::nullopt},
        {"empty password", [&] { return good; }, QString(), QStringLiteral("Passphrase required for this entry"),
            std::nullopt},
        {"not a zip", [&] { return writeRaw("just some text, no archive at all"); }, QString(),
            QStringLiteral("Unrecognized archive format"), std::nullopt},
        {"authentication code",
            [&] {
                QByteArray data = goodBytes;
                // The code's last byte sits right before the data descriptor.
                const qsizetype descriptor = data.lastIndexOf(QByteArrayLiteral("PK\x07\x08"));
                // Checks that the descriptor was found, since the next line writes to the byte
                // before it.
                EXPECT_GT(descriptor, 0);
                // One flipped bit leaves the lengths and the encrypted data as they were, so the
                // authentication code is the one thing that no longer fits.
                data[descriptor - 1] = char(data[descriptor - 1] ^ 0x01);
                return writeRaw(data);
            },
            QStringLiteral("Passw0rd!x"), QStringLiteral("ZIP bad Authentication code"), std::nullopt},
        {"in a folder", [&] { return archiveOf(QStringLiteral("x/corvanta.db"), validDb); }, QString(), missing,
            std::nullopt},
        {"above", [&] { return archiveOf(QStringLiteral("../corvanta.db"), validDb); }, QString(), missing,
            std::nullopt},
        {"other case", [&] { return archiveOf(QStringLiteral("Corvanta.db"), validDb); }, QString(), missing,
            std::nullopt},
        {"14 bytes", [&] { return archiveOf(QStringLiteral("corvanta.db"), "SQLite format "); }, QString(), notDb,
            std::nullopt},
        {"text", [&] { return archiveOf(QStringLiteral("corvanta.db"), QByteArray(5000, 'x')); }, QString(), notDb,
            std::nullopt},
        {"b-tree page",
            [&] {
                // 400 rows with long names spread the tables and indexes over many pages, so there
                // is a page to damage well behind the header.
                QByteArray data = catalogueFile([](SqliteConnection &c) {
                    for (int i = 0; i < 400; ++i)
                        c.execute(QStringLiteral("INSERT INTO files (hash, name) VALUES (?, ?)"),
                            {QString::number(i), QStringLiteral("a rather long file name number %1").arg(i)});
                });
                // Overwrites the last page but one: in a file of 20 pages of 4096 bytes that is
                // page 19, from offset 73728. Length and header stay right, so a look at the first
                // bytes does not reveal it.
                data.replace(data.size() - 2 * 4096, 4096, QByteArray(4096, '\x5a'));
                return archiveOf(QStringLiteral("corvanta.db"), data);
            },
            QString(), notDb + QStringLiteral(" ("), std::nullopt},
        {"version 0",
            [&] {
                // The builder has set version 1 already, and this statement replaces it.
                return archiveOf(QStringLiteral("corvanta.db"),
                    catalogueFile([](SqliteConnection &c) { c.execute(QStringLiteral("PRAGMA user_version = 0")); }));
            },
            QString(), QStringLiteral("Versione del catalogo non supportata (user_version 0)"), std::nullopt},
        {"version 2",
            [&] {
                return archiveOf(QStringLiteral("corvanta.db"),
                    catalogueFile([](SqliteConnection &c) { c.execute(QStringLiteral("PRAGMA user_version = 2")); }));
            },
            QString(), QStringLiteral("Versione del catalogo non supportata (user_version 2)"), std::nullopt},
        {"no copies",
            [&] {
                // Signature and version are right here; the missing table alone makes it something
                // other than this program's catalogue.
                return archiveOf(QStringLiteral("corvanta.db"),
                    catalogueFile([](SqliteConnection &c) { c.execute(QStringLiteral("DROP TABLE copies")); }));
            },
            QString(), QStringLiteral("Il file non è un catalogo Corvanta (manca copies)"), std::nullopt},
        // An entry of 10 MB inflating from a few KB: refused by its first bytes, never
        // written out in full.
        {"10 GiB declared",
            [&] {
                // A stored page size of 1 means 65536, and 163840 such pages make 10 GiB, above
                // the 1 GiB limit set for this case. The next case declares 2 pages of 4096, or
                // 8192 bytes, and carries over 10 MB.
                return archiveOf(QStringLiteral("corvanta.db"), sqliteHead(1, 163840) + QByteArray(10 << 20, '\0'));
            },
            QString(),
            QStringLiteral("Il catalogo nel backup è troppo grande (%1, al massimo %2)")
                .arg(formatBytes(10LL << 30), formatBytes(1LL << 30)),
            1LL << 30},
        {"longer than its header",
            [&] { return archiveOf(QStringLiteral("corvanta.db"), sqliteHead(4096, 2) + QByteArray(10 << 20, '\0')); },
            QString(),
            QStringLiteral("Il catalogo nel backup è più lungo di quanto dichiara (%1)").arg(formatBytes(8192)),
            std::nullopt},
        {"over the cap", [&] { return archiveOf(QStringLiteral("corvanta.db"), validDb); }, QString(),
            QStringLiteral("Il catalogo nel backup è troppo grande (%1, al massimo %2)")
                .arg(formatBytes(validDb.size()), formatBytes(1000)),
            1000},
    };
    // Taken once before the loop: no case may change the database object or its file, so the same
    // values hold for all of them.
    const auto database = controller->catalogueDatabase();
    const QByteArray before = bytes(dbPath());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each round, also to no value, so that a limit does not carry over into the next
        // case.
        catalogueBackupTesting::setEntryCap(c.cap);
        shown.clear();
        importNow(c.archive(), c.password);
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].title, currentTexts().importErrorText());
        // The text with an empty detail is the fixed part of the message; what follows it is the
        // reason to compare.
        const QString prefix = currentTexts().wrongPasswordOrCorruptedText(QString());
        ASSERT_TRUE(shown[0].text.startsWith(prefix));
        const QString detail = shown[0].text.mid(prefix.size());
        // SQLite's own wording follows the bracket in the damaged page case, so the comparison
        // stops there.
        if (c.detail.endsWith(QLatin1Char('(')))
            EXPECT_TRUE(detail.startsWith(c.detail)) << detail.toStdString();
        else
            EXPECT_EQ(detail, c.detail);
        EXPECT_TRUE(logMessages().join(u'\n').contains(QStringLiteral("_importDatabase error: ") + detail));
        // The same object with an open connection: the archive was refused before the program let
        // go of its catalogue.
        EXPECT_EQ(controller->catalogueDatabase(), database);
        EXPECT_EQ(database->connectionState(), ConnectionState::Open);
        EXPECT_EQ(bytes(dbPath()), before);
        EXPECT_TRUE(scratchFiles().isEmpty()) << scratchFiles().join(u' ').toStdString();
    }
    // Reads through the program's own database once more, to show that it still works after all
    // the refusals.
    EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("kept.jpg")});
}

// The hostile catalogues: a `files` view is refused and the catalogue stays as it was;
// a 100 MB default, a check of the file's own and a missing UNIQUE(hash) never take
// effect, because the catalogue is rebuilt with the program's own schema, and the rows
// that break it are counted in the report.
TEST_F(CatalogueBackupFlowTest, HostileCataloguesRebuiltOrRefused)
{
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('h', 'kept.jpg')"));
    const QString fixtureDb = home.path() + QStringLiteral("/hostile.db");
    // Starts from a valid catalogue with two files and one tag, applies the statements and packs
    // the result. Statements run after the rows are in, so they can rebuild tables around existing
    // data.
    const auto hostile = [&](const QStringList &statements) {
        QFile::remove(fixtureDb);
        {
            // The inner block closes the connection, so that the file is complete when its bytes
            // are read.
            auto c = SqliteConnection::open(fixtureDb, SqliteConnection::Mode::ReadWriteCreate, 0);
            catalogueOnCreate(*c);
            c->execute(QStringLiteral("PRAGMA user_version = 1"));
            c->execute(
                QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'a', 'a.jpg'), (2, 'b', 'b.jpg')"));
            c->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'sun')"));
            for (const QString &statement : statements)
                c->execute(statement);
        }
        const QString path = home.path() + QStringLiteral("/hostile.zip");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        writeZipEntry(file, QStringLiteral("corvanta.db"), bytes(fixtureDb));
        return path;
    };
    // The program's columns without UNIQUE on hash. The placeholder sits behind description, so
    // one text serves for the table with the huge default and, filled with nothing, for the one
    // without the constraint.
    const QString plainFiles = QStringLiteral(
        "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL, name TEXT NOT NULL, size "
        "INTEGER NULL, description TEXT NULL%1, media_type INTEGER NULL, created_at INTEGER NULL, lat REAL NULL, "
        "lng REAL NULL, is_safe INTEGER NULL)");
    // The files table is rebuilt through f2 because SQLite cannot add such a default or drop a
    // constraint in place. CHECK (0) refuses any row, so that tags table stays empty. In the last
    // case file 3 repeats the hash of file 1, so one row cannot be kept and the summary is "files
    // 1".
    const struct {
        const char *name;
        QStringList statements;
        QString refused; // empty: imported
        QString dropped; // the report's summary
    } rows[] = {
        {"files is a view",
            {QStringLiteral("ALTER TABLE files RENAME TO real_files"),
                QStringLiteral("CREATE VIEW files AS SELECT * FROM real_files")},
            QStringLiteral("Il file non è un catalogo Corvanta (manca files)"), {}},
        {"a default of 100 MB",
            {QStringLiteral("CREATE TABLE f2 AS SELECT * FROM files"), QStringLiteral("DROP TABLE files"),
                plainFiles.arg(QStringLiteral(" DEFAULT (zeroblob(100000000))")),
                QStringLiteral("INSERT INTO files SELECT * FROM f2"), QStringLiteral("DROP TABLE f2")},
            {}, {}},
        {"a check of its own on tags",
            {QStringLiteral("DROP TABLE tags"),
                QStringLiteral("CREATE TABLE tags (file_id INTEGER NOT NULL, tag TEXT NOT NULL, PRIMARY KEY "
                               "(file_id, tag), CHECK (0))")},
            {}, {}},
        {"no UNIQUE(hash)",
            {QStringLiteral("CREATE TABLE f2 AS SELECT * FROM files"), QStringLiteral("DROP TABLE files"),
                plainFiles.arg(QString()), QStringLiteral("INSERT INTO files SELECT * FROM f2"),
                QStringLiteral("DROP TABLE f2"),
                QStringLiteral("INSERT INTO files (id, hash, name) VALUES (3, 'a', 'a-again.jpg')")},
            {}, QStringLiteral("files 1")},
    };
    // The order counts: the refused archive comes first, as it expects kept.jpg, which the first
    // successful import replaces.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString archive = hostile(row.statements);
        const QByteArray before = bytes(dbPath());
        shown.clear();
        importNow(archive, QString());
        ASSERT_EQ(shown.size(), 1);
        if (!row.refused.isEmpty()) {
            EXPECT_EQ(shown[0].title, currentTexts().importErrorText());
            EXPECT_EQ(shown[0].text, currentTexts().wrongPasswordOrCorruptedText(row.refused));
            EXPECT_EQ(bytes(dbPath()), before) << "the catalogue is left as it was";
            EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("kept.jpg")});
            // The checks below are for a rebuilt catalogue and do not apply to the refused one.
            continue;
        }
        EXPECT_EQ(shown[0].title, currentTexts().importCompletedText()) << shown[0].text.toStdString();
        if (row.dropped.isEmpty())
            EXPECT_EQ(shown[0].text, currentTexts().databaseRestoredText());
        else
            EXPECT_TRUE(shown[0].text.endsWith(row.dropped)) << shown[0].text.toStdString();
        // In the case with the repeated hash, file 1 was kept and file 3 dropped.
        EXPECT_EQ(column(QStringLiteral("SELECT name FROM files ORDER BY id")),
            (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
        // The program's own statements work as on a catalogue of its own.
        const qint64 size = QFileInfo(dbPath()).size();
        // Neither row names a description. With the archive's default in force each would bring
        // 100 MB; with the program's schema both together stay under 1 MiB.
        exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('c', 'c.jpg'), ('d', 'd.jpg')"));
        EXPECT_LT(QFileInfo(dbPath()).size() - size, 1 << 20);
        // The archive's CHECK (0) would refuse this row, so the insert succeeds only on the
        // rebuilt table.
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (2, 'beach')"));
        EXPECT_EQ(
            column(QStringLiteral("SELECT COUNT(*) FROM tags WHERE tag = 'beach'")), QStringList{QStringLiteral("1")});
        // SQLite accepts ON CONFLICT(hash) only if hash has a unique constraint or index, so this
        // statement would fail on the archive's own table.
        exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('a', 'moved.jpg') ON CONFLICT(hash) DO UPDATE SET "
                            "name = excluded.name"));
        EXPECT_EQ(
            column(QStringLiteral("SELECT COUNT(*) FROM files WHERE hash = 'a'")), QStringList{QStringLiteral("1")});
        EXPECT_TRUE(scratchFiles().isEmpty());
    }
}

// The imported file's view and trigger never reach the catalogue: a copy inserted
// deletes nothing, and the search set-up's own triggers exist once.
TEST_F(CatalogueBackupFlowTest, ImportDropsSchemaCodeOfTheArchive)
{
    fillCatalogueA();
    runTask(controller->search().setUpSearchIndex());
    // Listed after the search set-up and before the foreign trigger is added, so it holds exactly
    // what must be there after the import.
    const QStringList ownTriggers
        = column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"));
    ASSERT_FALSE(ownTriggers.isEmpty());
    exec(QStringLiteral("CREATE VIEW every_file AS SELECT * FROM files"));
    // Created after the catalogue was filled, so it has not fired yet. It goes into the archive
    // with the export, and the import must leave it out.
    exec(QStringLiteral("CREATE TRIGGER wipe AFTER INSERT ON copies BEGIN DELETE FROM files; END"));
    exportNow(QString());
    shown.clear();

    importNow(archivePath(), QString());

    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().importCompletedText()) << shown[0].text.toStdString();
    EXPECT_TRUE(
        column(QStringLiteral("SELECT name FROM sqlite_master WHERE name IN ('every_file', 'wipe')")).isEmpty());
    // Equal lists rule out both a surviving foreign trigger and a second copy or loss of the
    // program's own.
    EXPECT_EQ(
        column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")), ownTriggers);
    // This insert would fire the trigger, had it come along, and empty the files table; the count
    // of 1 shows that it did not.
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (1, 'pc', 'b.jpg', 1)"));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM files")), QStringList{QStringLiteral("1")});
}

// A failure right before the rename leaves B whole and open; a scratch file left by an
// import that was killed goes when the next import starts.
TEST_F(CatalogueBackupFlowTest, InterruptedImportsLeaveTheCatalogue)
{
    fillCatalogueA();
    exportNow(QString());
    exec(QStringLiteral("DELETE FROM files"));
    exec(QStringLiteral("DELETE FROM volumes"));
    fillCatalogueB();
    const QByteArray before = bytes(dbPath());
    // Thrown when the archive has passed its checks and the swap is next, the last moment at which
    // the old file is still in place.
    catalogueBackupTesting::setBeforeSwap([](const QString &) { throw std::runtime_error("disk gone"); });
    shown.clear();

    importNow(archivePath(), QString());

    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].text, currentTexts().wrongPasswordOrCorruptedText(QStringLiteral("disk gone")));
    // Reopened and taken up again (late schema, search tables), so its bytes move; its rows stay.
    EXPECT_FALSE(before.isEmpty());
    EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("beach.jpg")});
    // Catalogue B's ids are tied to the mounted disks again, so the program took its old catalogue
    // back up and did not merely keep the file.
    EXPECT_EQ(controller->volumes()._volumeRoots().keys(), (QList<qint64>{7, 8}));
    EXPECT_TRUE(scratchFiles().isEmpty());

    // Removed so that the next import can go through.
    catalogueBackupTesting::setBeforeSwap({});
    // The name has the prefix that scratchFiles() looks for, as if an import had been cut off
    // while writing.
    const QString leftover = home.supportFolder() + QStringLiteral("/.corvanta_import_k1ll3d");
    QFile killed(leftover);
    ASSERT_TRUE(killed.open(QIODevice::WriteOnly));
    killed.write(QByteArray(3000, 'p'));
    killed.close();
    shown.clear();
    importNow(archivePath(), QString());
    // value(0) gives an empty entry when no message was shown, so the test fails on the comparison
    // and not on a bad index.
    EXPECT_EQ(shown.value(0).title, currentTexts().importCompletedText()) << shown.value(0).text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("alps.jpg")});
}

// A new file that cannot be opened is reported as the import's failure, and the
// program goes on with a new database over the file as it stands.
TEST_F(CatalogueBackupFlowTest, NewFileFailingToOpen)
{
    exportNow(QString());
    // Kept alive so that the comparison of pointers below is reliable.
    const auto oldDatabase = controller->catalogueDatabase();
    // Overwrites SQLite's 100-byte header once the new file is in place, so the swap succeeds and
    // the opening after it fails.
    catalogueBackupTesting::setAfterSwap([](const QString &file) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(0);
        f.write(QByteArray(100, 'z'));
    });
    shown.clear();

    importNow(archivePath(), QString());

    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().importErrorText());
    EXPECT_NE(controller->catalogueDatabase(), oldDatabase);
    // The controller has a database object even now, with its failure on record, so code that asks
    // for it does not meet a null pointer.
    EXPECT_EQ(controller->catalogueDatabase()->connectionState(), ConnectionState::Failed);
    // The damaged file is still there: the import does not bring the old catalogue back after the
    // swap.
    EXPECT_EQ(bytes(dbPath()).left(100), QByteArray(100, 'z'));
}

// A running scan is stopped before the swap and none of its rows reaches the new
// catalogue; the import's wait is not dropped by its own stop request.
TEST_F(CatalogueBackupFlowTest, ImportStopsARunningScan)
{
    fillCatalogueA();
    exportNow(QString());
    exec(QStringLiteral("DELETE FROM files"));
    const auto oldDatabase = controller->catalogueDatabase();
    bool scanEnded = false;
    // Plays a scan that holds the run slot until it is asked to stop. The task runs at once up to
    // its first pause, so the slot is taken before the import starts. It keeps the old database
    // alive through its parameter.
    auto scan = [](HomeController &h, std::shared_ptr<CatalogueDatabase> database, bool &ended) -> QCoro::Task<> {
        std::unique_ptr<ScanRunClaim> claim = ScanRunClaim::tryClaim(h.volumes().scanHost());
        EXPECT_TRUE(claim);
        // Held at a batch until asked to stop; then one more write, as a batch ending.
        while (!h.volumes().scanCancelRequested()) {
            // This pause uses real time, since the manual clock does not move.
            QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await std::move(pause);
        }
        // The write goes to the old database and may succeed or fail, depending on how far the
        // import is. Both are fine: its row must not reach the new catalogue.
        try {
            QCoro::Task<> write
                = executeSql(*database, QStringLiteral("INSERT INTO files (hash, name) VALUES ('s', 'scan.jpg')"));
            co_await std::move(write);
        } catch (...) {
        }
        // Giving the slot back is what lets the waiting import go on; the flag records that the
        // scan ended by itself.
        claim.reset();
        ended = true;
    }(*controller, oldDatabase, scanEnded);
    ASSERT_TRUE(controller->volumes().scanning());
    shown.clear();

    chooser.file = archivePath();
    password = QString();
    // Called directly and not through importNow, because due timers must run here: the import
    // waits for the scan's slot and is resumed by one.
    run(importDatabase(*controller), true);

    EXPECT_TRUE(scanEnded);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, currentTexts().importCompletedText()) << shown[0].text.toStdString();
    // Neither scan.jpg nor any other late row is here, just the archive's file.
    EXPECT_EQ(column(QStringLiteral("SELECT name FROM files")), QStringList{QStringLiteral("alps.jpg")});
    EXPECT_FALSE(controller->volumes().scanning());
}

// A backup holding the lock ends the import before anything is asked or written; a
// cancel at any dialog writes nothing either.
TEST_F(CatalogueBackupFlowTest, BackupOrCancelChangesNothing)
{
    exportNow(QString());
    // Added after the export, so an import of this archive would remove the row and change the
    // file.
    exec(QStringLiteral("INSERT INTO files (hash, name) VALUES ('h', 'later.jpg')"));
    const QByteArray before = bytes(dbPath());
    const auto database = controller->catalogueDatabase();

    {
        QStringList notices;
        // The presenter installed below refers to a local list, so the previous one is put back
        // before this block ends.
        const NoticePresenter saved = noticePresenter();
        setNoticePresenter([&](QObject *, const std::optional<NoticeContent> &n) {
            if (n)
                notices << n->text;
        });
        // The guard holds the backup lock until the block ends; the cases after it need the lock
        // free to reach their dialogs.
        auto guard = runTask(controller->safety().backupRunLock().acquire(std::nullopt));
        ASSERT_TRUE(guard);
        shown.clear();
        importNow(archivePath(), QString());
        setNoticePresenter(saved);
        // Not even the confirmation was asked for: the lock is tried before the first question.
        EXPECT_EQ(confirmations, 0);
        EXPECT_TRUE(shown.isEmpty());
        EXPECT_EQ(notices, QStringList{currentTexts().backupInProgressText()});
        EXPECT_EQ(bytes(dbPath()), before);
    }

    struct Case {
        const char *name;
        bool confirm;
        std::optional<QString> file;
        std::optional<QString> password;
    };
    // Each case cancels one question and has valid answers ready for the others, so that cancel
    // alone can be what stops the import.
    const std::vector<Case> cases = {
        {"confirmation", false, archivePath(), QString()},
        {"chooser", true, std::nullopt, QString()},
        {"password", true, archivePath(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        confirm = c.confirm;
        chooser.file = c.file;
        password = c.password;
        shown.clear();
        run(importDatabase(*controller));
        EXPECT_TRUE(shown.isEmpty());
        EXPECT_EQ(controller->catalogueDatabase(), database);
        EXPECT_EQ(bytes(dbPath()), before);
        EXPECT_TRUE(scratchFiles().isEmpty());
    }
    // The filters come from the last case that reached the chooser, the one where the password was
    // cancelled.
    EXPECT_EQ(chooser.filters, QStringList{QStringLiteral("ZIP backup (*.zip)")});
}
