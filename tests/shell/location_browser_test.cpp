#include <algorithm>

#include <gtest/gtest.h>

#include "shell/browser_fixture.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class LocationBrowserTest : public BrowserTest {
protected:
    // Volume 1 (listed, whole disk) holds the nine copies of the browser's example; a.jpg
    // is also on backup volume 2 (safe); volume 2 has no scan folder.
    void fillExample()
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                            " (1, 'Foto', '/', '/', 0), (2, 'Backup', '/', NULL, 1)"));
        const QStringList paths = {QStringLiteral("2020/a.jpg"), QStringLiteral("2020/b.jpg"),
            QStringLiteral("2021/x/c.jpg"), QStringLiteral("d.jpg"), QString(), QStringLiteral("2020_01/e.jpg"),
            QStringLiteral("2020-01/f.jpg"), QStringLiteral("Photos/g.jpg"), QStringLiteral("photos/h.jpg")};
        for (int i = 0; i < paths.size(); ++i) {
            const QString name
                = paths[i].isEmpty() ? QStringLiteral("nopath.jpg") : paths[i].section(QLatin1Char('/'), -1);
            exec(QStringLiteral(
                "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (%1, 'h%1', '%2', %3, 0, %4)")
                     .arg(i + 1)
                     .arg(name)
                     .arg(1000 * (i + 1))
                     .arg(1'600'000'000'000 + i));
            exec(QStringLiteral(
                "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (%1, 'v1', '%2', 1, 1)")
                     .arg(i + 1)
                     .arg(paths[i]));
        }
        exec(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'v2', '2020/a.jpg', 0, 2)"));
    }
    void openLevel(const BrowserEntry &row) { drive(openBrowserEntry(home(), row)); }
    static LocationEntry level(qint64 id, const QString &label)
    {
        LocationEntry e;
        e.id = id;
        e.label = label;
        e.scanFrom = QStringLiteral("/");
        e.relPath = QString();
        e.rootPath = QStringLiteral("/");
        return e;
    }
    void load() { drive(loadLocationBrowser(home())); }
};

} // namespace

// A volume level splits its copy rows into folders, listed before the files, and files;
// the prefix matches exactly, so "2020_01" and "Photos" hold only their own.
TEST_F(LocationBrowserTest, VolumeLevelSplitsFoldersAndFilesWithAnExactPrefix)
{
    fillExample();
    openLevel(volumeRow(1, QStringLiteral("Foto")));
    // The statement's row order is the planner's (by the copies' index once the search has
    // made it): folders come first, each kind in the order its rows came.
    QStringList folders;
    QStringList files;
    for (const BrowserEntry &e : home().browserEntries()) {
        const QString shown = e.label ? *e.label : e.name.value_or(QStringLiteral("?"));
        if (e.type == BrowserEntry::Kind::Folder) {
            EXPECT_TRUE(files.isEmpty()) << "a folder after a file";
            folders << shown;
        } else {
            files << shown;
        }
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(folders, (QStringList{"2020", "2020-01", "2020_01", "2021", "Photos", "photos"}));
    EXPECT_EQ(files, (QStringList{"d.jpg", "nopath.jpg"}));
    const BrowserEntry &y2020 = entryNamed(QStringLiteral("2020"));
    EXPECT_EQ(y2020.total, 2);
    EXPECT_EQ(y2020.size, 3000);
    EXPECT_EQ(y2020.green, 1); // a.jpg: a backup copy and a second place
    EXPECT_EQ(y2020.blue, 1);
    EXPECT_EQ(y2020.red, 0);
    EXPECT_EQ(y2020.relPath, QStringLiteral("2020"));
    EXPECT_EQ(y2020.createdAt, 1'600'000'000'001);
    EXPECT_EQ(entryNamed(QStringLiteral("2021")).total, 1);
    const BrowserEntry &empty = entryNamed(QStringLiteral("nopath.jpg"));
    EXPECT_EQ(empty.path, QString()); // an empty stored path gives no path
    EXPECT_EQ(entryNamed(QStringLiteral("d.jpg")).path, QStringLiteral("/d.jpg")); // not mounted: from the root path
    EXPECT_FALSE(home().browserLoading());

    struct Case {
        const char *folder;
        QStringList rows;
    };
    const Case cases[] = {
        {"2020_01", {"e.jpg"}},
        {"Photos", {"g.jpg"}},
        {"2020", {"a.jpg", "b.jpg"}},
        {"2021", {"x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        home().browser().setBrowserPath({home().browserPath().first()});
        load();
        openLevel(entryNamed(QString::fromLatin1(c.folder)));
        EXPECT_EQ(labels(), c.rows);
    }
    // Inside 2020 a safe file and an unsafe one.
    home().browser().setBrowserPath({home().browserPath().first()});
    load();
    openLevel(entryNamed(QStringLiteral("2020")));
    EXPECT_TRUE(entryNamed(QStringLiteral("a.jpg")).isSafe.value_or(false));
    EXPECT_FALSE(entryNamed(QStringLiteral("b.jpg")).isSafe.value_or(true));
    EXPECT_EQ(entryNamed(QStringLiteral("a.jpg")).copies, 2);
}

// The top level lists scannable volumes (an empty scan folder counts) and phone or
// iCloud sources by name, never the computer's own copies without a volume.
TEST_F(LocationBrowserTest, TopLevelListsSourcesAndPhoneFoldersNormalisePaths)
{
    load();
    EXPECT_TRUE(home().browserEntries().isEmpty());

    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, scan_from, ignored, last_scanned) VALUES"
        " (1, 'Whole', '/', '', 0, 1000), (2, 'NoFolder', '/', NULL, 0, NULL), (3, 'Ignored', '/', '/', 1, NULL)"));
    exec(
        QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (1, 'h1', 'a.jpg', 10), (2, 'h2', 'b.jpg', 20),"
                       " (3, 'h3', 'c.jpg', 30), (4, 'h4', 'd.jpg', 40)"));
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
        " (1, 'ICLOUD', 'x/a.jpg', 1, NULL), (2, 'p1', 'DCIM\\a.jpg', 1, NULL), (3, 'p1', '/DCIM/b.jpg', 1, NULL),"
        " (4, 'p2', 'd.jpg', 1, NULL), (4, 'pc_local', '/home/u/d.jpg', 1, NULL), (1, 'v', 'a.jpg', 1, 1)"));
    exec(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('p1', 'device_name', 'Pixel di Anna')"));
    load();
    QStringList tops = labels();
    std::sort(tops.begin(), tops.end());
    EXPECT_EQ(tops, (QStringList{"Pixel di Anna", "Whole", "iCloud Foto", "p2"}));
    const BrowserEntry &whole = entryNamed(QStringLiteral("Whole"));
    EXPECT_EQ(whole.total, 1);
    EXPECT_EQ(whole.lastScanned, 1000);
    EXPECT_FALSE(whole.createdAt.has_value());

    openLevel(entryNamed(QStringLiteral("Pixel di Anna")));
    ASSERT_EQ(labels(), QStringList{"DCIM"});
    EXPECT_EQ(entryNamed(QStringLiteral("DCIM")).total, 2);
    openLevel(entryNamed(QStringLiteral("DCIM")));
    QStringList files = labels(); // the statement's row order is the planner's
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (QStringList{"b.jpg", "c.jpg"})); // stored with a backslash and with a leading "/"
    EXPECT_EQ(entryNamed(QStringLiteral("b.jpg")).path, QString()); // phone files have no computer path
}

// Only-here shows the same flat list at every level of the volume; the count runs once
// per volume, and only the newest of overlapping loads publishes or writes the count.
TEST_F(LocationBrowserTest, OnlyHereCountAndOverlappingLoads)
{
    fillExample();
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (3, 'Other', '/', '/'),"
                        " (4, 'Third', '/', '/'), (5, 'Fourth', '/', '/')"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (20, 'h20', 'z.jpg', 5)"));
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (20, 'v3', 'z.jpg', 1, 3)"));

    openLevel(volumeRow(1, QStringLiteral("Foto")));
    EXPECT_EQ(home().browserCountKey(), 1);
    EXPECT_EQ(home().browserCountCache(), 7); // a.jpg has another place, the empty path counts nowhere

    toggleBrowserOnlyHere(home());
    waitFor([&] { return !home().browserLoading(); });
    const QStringList flat = labels();
    EXPECT_EQ(flat.size(), 7);
    EXPECT_FALSE(flat.contains(QStringLiteral("a.jpg")));
    for (const BrowserEntry &e : home().browserEntries()) {
        EXPECT_TRUE(e.isFile());
        EXPECT_EQ(e.copies, 1);
        EXPECT_EQ(e.isSafe, false);
    }
    // A deeper level of the same volume: the same list, and no second count (a new
    // only-here file would otherwise change it).
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (21, 'h21', 'new.jpg', 5)"));
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (21, 'v1', '2020/new.jpg', 1, 1)"));
    LocationEntry folder = home().browserPath().first();
    folder.relPath = QStringLiteral("2020");
    folder.label = QStringLiteral("2020");
    home().browser().enterBrowserLevel(folder, std::nullopt);
    load();
    EXPECT_EQ(labels().size(), 8);
    EXPECT_EQ(home().browserCountCache(), 7);
    home().browser().setBrowserOnlyHere(false);

    // Level A (the top: five statements) ends after level B (one): B's rows stay.
    home().browser().setBrowserPath({});
    QCoro::Task<> levelA = loadLocationBrowser(home());
    home().browser().setBrowserPath({level(1, QStringLiteral("Foto"))});
    QCoro::Task<> levelB = loadLocationBrowser(home());
    drive(std::move(levelB));
    drive(std::move(levelA));
    EXPECT_TRUE(labels().contains(QStringLiteral("2020")));
    EXPECT_FALSE(labels().contains(QStringLiteral("Foto")));
    EXPECT_FALSE(home().browserLoading());

    // Volume 3 counted before; volume 1's count is still out as the user enters volume 3.
    home().browser().setBrowserPath({level(3, QStringLiteral("Other"))});
    load();
    ASSERT_EQ(home().browserCountKey(), 3);
    home().browser().setBrowserPath({level(1, QStringLiteral("Foto"))});
    QCoro::Task<> first = loadLocationBrowser(home());
    home().browser().setBrowserPath({level(3, QStringLiteral("Other"))});
    QCoro::Task<> second = loadLocationBrowser(home());
    drive(std::move(second));
    drive(std::move(first));
    EXPECT_EQ(home().browserCountKey(), 3);
    EXPECT_EQ(home().browserCountCache(), 1);
    EXPECT_EQ(labels(), QStringList{"z.jpg"});
}

// A failing load keeps the rows it had, stays loading, and goes to the uncaught-error log.
TEST_F(LocationBrowserTest, FailingLoadStaysLoadingAndIsLoggedUncaught)
{
    fillExample();
    openLevel(volumeRow(1, QStringLiteral("Foto")));
    const QStringList before = labels();
    exec(QStringLiteral("DROP TABLE copies"));
    toggleBrowserOnlyHere(home());
    waitFor([&] {
        const QStringList lines = logMessages();
        return std::any_of(
            lines.begin(), lines.end(), [](const QString &l) { return l.startsWith(QStringLiteral("UNCAUGHT:")); });
    });
    EXPECT_TRUE(home().browserLoading());
    EXPECT_EQ(labels(), before);
}

// Display order: folders first either way, then the key; names ignore letter case.
TEST_F(LocationBrowserTest, SortOrderAndSortKeyTaps)
{
    auto folder = [](const QString &label, qint64 size, qint64 created) {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Folder;
        e.label = label;
        e.size = size;
        e.createdAt = created;
        e.total = 1;
        return e;
    };
    auto file = [](const QString &name, qint64 size, std::optional<qint64> created) {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::File;
        e.name = name;
        e.size = size;
        e.createdAt = created;
        return e;
    };
    const QList<BrowserEntry> rows = {file(QStringLiteral("C.jpg"), 30, 1), folder(QStringLiteral("zeta"), 5, 9),
        file(QStringLiteral("b.jpg"), 10, 3), file(QStringLiteral("A.jpg"), 20, 2),
        folder(QStringLiteral("Alpha"), 50, 1)};
    auto names = [](const QList<BrowserEntry> &list) {
        QStringList out;
        for (const BrowserEntry &e : list)
            out << (e.label ? *e.label : *e.name);
        return out;
    };

    HomeController &c = home();
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"Alpha", "zeta", "A.jpg", "b.jpg", "C.jpg"}));
    setBrowserSort(c, QStringLiteral("size"));
    EXPECT_TRUE(c.browserSortAscending());
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"zeta", "Alpha", "b.jpg", "A.jpg", "C.jpg"}));
    setBrowserSort(c, QStringLiteral("size"));
    EXPECT_FALSE(c.browserSortAscending());
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"Alpha", "zeta", "C.jpg", "A.jpg", "b.jpg"}));
    setBrowserSort(c, QStringLiteral("date"));
    EXPECT_EQ(c.browserSortKey(), QStringLiteral("date"));
    EXPECT_TRUE(c.browserSortAscending());
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"Alpha", "zeta", "C.jpg", "A.jpg", "b.jpg"}));

    // The top level: a volume's newest capture, else its last scan; devices count as 0.
    BrowserEntry volume = volumeRow(1, QStringLiteral("V"));
    volume.lastScanned = 500;
    BrowserEntry captured = volumeRow(2, QStringLiteral("W"));
    captured.createdAt = 100;
    captured.lastScanned = 900;
    BrowserEntry phone;
    phone.type = BrowserEntry::Kind::Device;
    phone.label = QStringLiteral("P");
    EXPECT_EQ(names(sortedBrowserEntries({volume, captured, phone}, QStringLiteral("date"), true)),
        (QStringList{"P", "W", "V"}));
}

// Sizes in units of 1024 with halves rounded up; the scan age by whole days.
TEST_F(LocationBrowserTest, SizeAndScanAgeTexts)
{
    const std::pair<qint64, const char *> sizes[] = {
        {0, ""},
        {1023, "1023 B"},
        {1536, "2 KB"},
        {2560, "3 KB"},
        {1048575, "1024 KB"},
        {1310720, "1.3 MB"},
        {1572864, "1.5 MB"},
        {1073741824, "1.00 GB"},
        {1207959552, "1.13 GB"},
    };
    for (const auto &[bytes, text] : sizes) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(formatBrowserSize(bytes), QString::fromUtf8(text));
    }

    const AppLocalizations &t = currentTexts();
    constexpr qint64 kDay = 86'400'000;
    const qint64 now = clock.epochMs();
    struct Age {
        const char *name;
        std::optional<qint64> lastScanned;
        QString text;
        QColor colour;
    };
    const Age ages[] = {
        {"today", now - 1000, t.scannedTodayText(), browserColours::green()},
        {"yesterday", now - kDay, t.scannedYesterdayText(), browserColours::green()},
        {"7 days", now - 7 * kDay, t.scannedDaysAgoText(7), browserColours::green()},
        {"8 days", now - 8 * kDay, t.scannedDaysAgoText(8), browserColours::orange()},
        {"30 days", now - 30 * kDay - 5, t.scannedDaysAgoText(30), browserColours::orange()},
        {"31 days", now - 31 * kDay, t.scannedDaysAgoText(31), browserColours::red()},
        {"never", std::nullopt, t.neverScannedText(), browserColours::red()},
        {"an hour ahead", now + 3'600'000, t.scannedTodayText(), browserColours::green()},
    };
    for (const Age &a : ages) {
        SCOPED_TRACE(a.name);
        const ScanAge age = volumeScanAgeText(a.lastScanned, t);
        EXPECT_EQ(age.text, a.text);
        EXPECT_EQ(age.colour, a.colour);
    }
}
