/*
 * Tests for giving photos a position by clicking on the map. A test usually starts a placement for
 * a file or folder, feeds a click to onGeotagPicked, and then compares the scripts sent to the
 * page, the catalogue rows, the notices and the dialogs asked for. The fixture adds two volumes
 * and a trigger that logs each placement, which lets tests prove that nothing was written or make
 * a write fail part way. Dialog answers come from fields that must be set before the click, and
 * recorded scripts are cleared between steps so that each check sees only its own.
 */
#include <QDateTime>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "catalogue/sqlite_connection.h"
#include "shell/browser_actions.h"
#include "shell/map_panel_fixture.h"

namespace corvanta::testing {
namespace {

// Cuts off the head and the last character, the closing parenthesis, and parses what is left. For
// "updatePins([1])" the head has 11 of 15 characters, so 3 remain: "[1]". The ordered type keeps
// the keys as sent, which lets a test compare the dumped text.
nlohmann::ordered_json scriptArray(const QString &script, const QString &head)
{
    const QString body = script.mid(head.size(), script.size() - head.size() - 1);
    return nlohmann::ordered_json::parse(body.toStdString());
}

// The banner text the page is asked to show, read back out of the script.
std::optional<QString> bannerText(const QString &script)
{
    const QString marker = QStringLiteral("b.textContent=");
    const qsizetype at = script.indexOf(marker);
    // A script that sets the text without turning the mode on does not count as a banner.
    if (at < 0 || !script.contains(QStringLiteral("geotagMode=true")))
        return std::nullopt;
    const QString rest = script.mid(at + marker.size());
    std::string text = rest.toStdString();
    // The text is a JSON string literal that runs up to the closing part of the script; parsing it
    // undoes the escapes, so the result can be compared with the plain name.
    const std::size_t end = text.find(";}})();");
    return QString::fromStdString(nlohmann::json::parse(text.substr(0, end)).get<std::string>());
}

class GeotagTest : public MapPanelTest {
protected:
    void SetUp() override
    {
        MapPanelTest::SetUp();
        // Both volumes share the same root and scan folder, so only the volume id tells their
        // files apart.
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Foto', '/', '/Photos'),"
                            " (2, 'Altro', '/', '/Photos')"));
        exec(QStringLiteral("CREATE TABLE placed_log (hash TEXT)"));
        // Logs every update that leaves a file with a latitude. Clearing a position, or inserting
        // a file that already has one, adds no row.
        exec(QStringLiteral("CREATE TRIGGER log_placed AFTER UPDATE OF lat ON files WHEN NEW.lat IS NOT NULL BEGIN "
                            "INSERT INTO placed_log VALUES (NEW.hash); END"));
        // With the panel already shown, a banner script goes out without the delay.
        map().setShowMapPanel(true);
    }

    // One file per entry: hash, volume, stored path.
    void addFiles(const QList<std::tuple<QString, qint64, QString>> &files)
    {
        for (const auto &[hash, volume, path] : files) {
            // A hash listed twice keeps one files row and gets a second copies row. Values are
            // pasted into the SQL as text, so they must hold no single quote.
            exec(QStringLiteral("INSERT OR IGNORE INTO files (hash, name) VALUES ('%1', '%1.jpg')").arg(hash));
            exec(
                QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT id, 'v', '%1', "
                               "1, %2 FROM files WHERE hash = '%3'")
                    .arg(path)
                    .arg(volume)
                    .arg(hash));
        }
    }
    // Sorted by hash, so expected lists must be in that order. Files given a position by the
    // test's own SQL are included.
    QStringList placed()
    {
        return column(QStringLiteral("SELECT hash FROM files WHERE lat IS NOT NULL ORDER BY hash"));
    }
    void waitForNotice(const QString &text)
    {
        // A failed assertion here leaves only this helper; the calling test goes on to its next
        // check.
        ASSERT_TRUE(spinUntil([&] { return noticeTexts().contains(text); })) << text.toStdString();
    }
    // The path is relative to the volume's scan folder, without outer slashes: "2021" stands for
    // "/Photos/2021/".
    static GeotagFolderScope volumeFolder(qint64 volume, const QString &rel)
    {
        GeotagFolderScope scope;
        scope.volumeId = volume;
        scope.relPath = rel;
        return scope;
    }
};

} // namespace

// The banner carries any name unchanged; it goes at once with the panel shown, 400 ms
// later when the panel had to appear; cancelling sends the cancel script.
TEST_F(GeotagTest, BannerShowsTheNameUnchanged)
{
    // A quote, a backslash, a line break and a closing tag: each would damage the script or the
    // page's markup if it were pasted in unescaped.
    const QString name = QStringLiteral("a\"b\\c\nd</b>");
    map().startFileGeotag(QStringLiteral("h"), name);
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_EQ(bannerText(scripts[0]), QStringLiteral("Clicca sulla mappa per posizionare: ") + name);

    scripts.clear();
    // With the panel hidden, starting a placement has to open it first, which brings in the delay:
    // nothing at 399 ms, the script at 400.
    map().setShowMapPanel(false);
    map().startFolderGeotag(QStringLiteral("/Photos/2021/"), QStringLiteral("2021"), volumeFolder(1, "2021"));
    EXPECT_TRUE(map().showMapPanel());
    clock.advance(399);
    EXPECT_TRUE(scripts.isEmpty());
    clock.advance(1);
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_EQ(bannerText(scripts[0]), QStringLiteral("Clicca sulla mappa: 2021"));

    scripts.clear();
    map().cancelGeotag();
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_TRUE(scripts[0].contains(QStringLiteral("geotagMode=false")));
    EXPECT_TRUE(scripts[0].contains(QStringLiteral("'none'")));
    EXPECT_FALSE(map().geotagActive());
    // Cancelling ends the mode but keeps the folder.
    EXPECT_EQ(map().geotagFolder(), QStringLiteral("/Photos/2021/"));
}

// From the grid (no folder, no date): exactly the clicked position, the pin moved, a
// notice with 4 decimals and no dialog.
TEST_F(GeotagTest, GridFilePlacedWithNoticeOnly)
{
    // The file already has a position, so the click must replace it and not merely fill an empty
    // one.
    exec(QStringLiteral("INSERT INTO files (hash, name, lat, lng) VALUES ('g1', 'IMG_1.jpg', 10, 10)"));
    MapPin old = gpsPin("g1", true, 10, 10);
    old.name = QStringLiteral("IMG_1.jpg");
    // The second pin checks that moving one pin leaves the others in the list.
    map().setGpsPins({old, gpsPin("other", true)});
    map().startFileGeotag(QStringLiteral("g1"), QStringLiteral("IMG_1.jpg"));
    // Drops the banner script, so only what the click sends is examined.
    scripts.clear();
    drive(map().onGeotagPicked(45.123456, 12.654321));

    // The catalogue keeps all six decimals; only the notice rounds, 45.123456 to 45.1235 and
    // 12.654321 to 12.6543.
    EXPECT_EQ(column(QStringLiteral("SELECT lat || ' ' || lng FROM files WHERE hash = 'g1'")),
        QStringList{"45.123456 12.654321"});
    EXPECT_EQ(map().gpsPins().size(), 2);
    EXPECT_EQ(map().gpsPins()[0].lat, 45.123456);
    EXPECT_EQ(map().gpsPins()[0].name, QStringLiteral("IMG_1.jpg"));
    const QStringList updates = scriptsStartingWith(QStringLiteral("updatePins("));
    ASSERT_EQ(updates.size(), 1);
    const nlohmann::ordered_json pins = scriptArray(updates[0], QStringLiteral("updatePins("));
    ASSERT_EQ(pins.size(), 2u);
    // Pins sent after a placement carry five fields, while those of showBrowserFilesOnMap carry
    // seven.
    for (const nlohmann::ordered_json &pin : pins)
        EXPECT_EQ(pin.size(), 5u) << pin.dump();
    EXPECT_EQ(noticeTexts(), QStringList{"\"IMG_1.jpg\" posizionata (45.1235, 12.6543)"});
    EXPECT_TRUE(offers.isEmpty());
}

// From a browser folder: the offer counts the folder's other unplaced files on that
// volume exactly (a leading "/" ignored, a file with two copies once); "folder" places
// those only, the other answers nothing more; the map is shown again every way out.
TEST_F(GeotagTest, BrowserFileOffersItsFolder)
{
    // Besides the clicked "p", the folder on volume 1 holds "a", "b" and "e", so the offer is 3.
    // "e" has a second copy in a subfolder but counts once, "c" lies in "2021x", and "d" is on
    // volume 2.
    addFiles({{"p", 1, "2021/p.jpg"}, {"a", 1, "2021/a.jpg"}, {"b", 1, "/2021/b.jpg"}, {"e", 1, "2021/e.jpg"},
        {"e", 1, "2021/sub/e.jpg"}, {"c", 1, "2021x/c.jpg"}, {"d", 2, "2021/d.jpg"}});
    home().browser().setBrowserPath({LocationEntry{1, QStringLiteral("2021"), QStringLiteral("/Photos"),
        QStringLiteral("2021"), QStringLiteral("/"), std::nullopt}});
    BrowserEntry entry;
    entry.hash = QStringLiteral("p");
    entry.name = QStringLiteral("p.jpg");
    // Picks the geotag entry at once, so showing the menu leads straight into the placement.
    setBrowserFileMenuPresenter([](QObject *, BrowserFileMenu) -> QCoro::Task<std::optional<BrowserFileChoice>> {
        co_return BrowserFileChoice::Geotag;
    });

    struct Case {
        const char *what;
        std::optional<GeotagFollowUpAnswer> answer;
        bool throws;
        QStringList placed;
    };
    // "p" is expected in every row, even when the dialog throws: the clicked file is written
    // before the question about the others.
    const QList<Case> cases{
        {"dismissed", std::nullopt, false, {"p"}},
        {"this one only", GeotagFollowUpAnswer::None, false, {"p"}},
        {"a throwing dialog", std::nullopt, true, {"p"}},
        {"folder", GeotagFollowUpAnswer::Folder, false, {"a", "b", "e", "p"}},
    };
    for (const Case &c : cases) {
        // Each case starts with no file placed; otherwise the earlier case would change the count
        // offered.
        exec(QStringLiteral("UPDATE files SET lat = NULL, lng = NULL"));
        offers.clear();
        followUpAnswer = c.answer;
        throwInDialog = c.throws;
        drive(showBrowserFileMenu(home(), entry, {}, browserFolderPath(home().browserPath())));
        EXPECT_EQ(map().geotagFolder(), QStringLiteral("/Photos/2021/")) << c.what;
        // The exception must reach the caller, yet the checks below still apply: one offer was
        // made and the map is visible again.
        if (c.throws)
            EXPECT_ANY_THROW(drive(map().onGeotagPicked(45, 9))) << c.what;
        else
            drive(map().onGeotagPicked(45, 9));
        ASSERT_EQ(offers.size(), 1) << c.what;
        EXPECT_EQ(offers[0].folderCount, 3) << c.what;
        EXPECT_EQ(offers[0].folder, QStringLiteral("/Photos/2021/")) << c.what;
        // The web view is hidden while the dialog is open and must be back once the click has been
        // handled.
        EXPECT_TRUE(hiddenDuringDialog) << c.what;
        EXPECT_FALSE(map().hideMapWebView()) << c.what;
        EXPECT_EQ(placed(), c.placed) << c.what;
    }
    // The screens' menu is not needed by any later test of this binary.
    setBrowserFileMenuPresenter({});
}

// An exact folder: neither "_" as a wildcard nor another letter case; with nothing to
// offer, only the notice.
TEST_F(GeotagTest, FolderMatchIsExact)
{
    // In SQL, LIKE would take "_" for any character and ignore the case of ASCII letters, so it
    // would match both "Foto-2020" and "foto_2020". Neither may count here.
    addFiles({{"p", 1, "Foto_2020/p.jpg"}, {"x", 1, "Foto-2020/x.jpg"}, {"y", 1, "foto_2020/y.jpg"}});
    map().startFileGeotag(QStringLiteral("p"), QStringLiteral("p.jpg"), QStringLiteral("/Photos/Foto_2020/"),
        std::nullopt, volumeFolder(1, QStringLiteral("Foto_2020")));
    drive(map().onGeotagPicked(45, 9));
    EXPECT_TRUE(offers.isEmpty());
    EXPECT_EQ(noticeTexts(), QStringList{"\"p.jpg\" posizionata (45.0000, 9.0000)"});
    EXPECT_EQ(placed(), QStringList{"p"});
}

// The day offered is the local day, and the "date" answer takes that day's files: in New
// York an evening photo's UTC day would be the next one.
TEST_F(GeotagTest, DayIsTheLocalDay)
{
    // The zone belongs to the whole process, so the old value is kept for the end of the test.
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "America/New_York");
    // Makes the C library read TZ again; the local times below depend on it.
    tzset();
    // The text names no zone, so it is read as local time and must be converted after the switch
    // to New York.
    const auto at = [](const char *local) {
        return QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate).toMSecsSinceEpoch();
    };
    // New York is five hours behind UTC on these dates. "p" at 20:00 and "late" at 22:00 are
    // already 6 March in UTC, while "before" at 21:00 on the 4th is 5 March there. Matching the
    // offered day by UTC would take "before" and miss "late".
    exec(QStringLiteral("INSERT INTO files (hash, name, created_at) VALUES ('p', 'p.jpg', %1), ('late', 'l.jpg', %2),"
                        " ('before', 'b.jpg', %3)")
             .arg(at("2024-03-05T20:00:00"))
             .arg(at("2024-03-05T22:00:00"))
             .arg(at("2024-03-04T21:00:00")));
    followUpAnswer = GeotagFollowUpAnswer::Date;
    map().startFileGeotag(QStringLiteral("p"), QStringLiteral("p.jpg"), QString(), at("2024-03-05T20:00:00"));
    drive(map().onGeotagPicked(45, 9));
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(currentTexts().dayWithPhotosText(offers[0].day, offers[0].dayCount),
        QStringLiteral("Day 2024-03-05 (+1 photos)"));
    // The placement was started without a folder, so there is none to count.
    EXPECT_EQ(offers[0].folderCount, 0);
    EXPECT_EQ(placed(), (QStringList{"late", "p"}));
    // A null value means TZ was not set at all, which differs from being set but empty, so it is
    // removed again.
    if (savedTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedTz);
    tzset();
}

// The browser's show-on-map button sends its located files only.
TEST_F(GeotagTest, BrowserFilesOnMap)
{
    // "h2" lacks a longitude and is left out, although it has a latitude. "h1" has no copy count,
    // which is sent as 0.
    map().showBrowserFilesOnMap({LocatedFile{QStringLiteral("h1"), QStringLiteral("a.jpg"), 45.5, 9.5, std::nullopt},
        LocatedFile{QStringLiteral("h2"), QStringLiteral("b.jpg"), 45.0, std::nullopt, 2},
        LocatedFile{QStringLiteral("h3"), QStringLiteral("c.jpg"), 46.0, 10.0, 3}});
    ASSERT_EQ(scripts.size(), 1);
    const nlohmann::ordered_json pins = scriptArray(scripts[0], QStringLiteral("updatePins("));
    EXPECT_EQ(pins.dump(),
        R"([{"id":"h1","lat":45.5,"lng":9.5,"name":"a.jpg","date":"","copies":0,"hasPc":true},)"
        R"({"id":"h3","lat":46.0,"lng":10.0,"name":"c.jpg","date":"","copies":3,"hasPc":true}])");

    scripts.clear();
    // With no located file left, no script is sent at all, not even one with an empty list.
    map().showBrowserFilesOnMap({LocatedFile{QStringLiteral("h2"), QStringLiteral("b.jpg"), std::nullopt, 9.0, 2}});
    EXPECT_TRUE(scripts.isEmpty());
}

// A folder whose files all have a position: the notice, and nothing written.
TEST_F(GeotagTest, FolderWithoutUnplacedFiles)
{
    addFiles({{"a", 1, "2021/a.jpg"}});
    exec(QStringLiteral("UPDATE files SET lat = 1, lng = 1"));
    // The update above fired the trigger too; emptying the log leaves only what the click writes.
    exec(QStringLiteral("DELETE FROM placed_log"));
    map().startFolderGeotag(QStringLiteral("/Photos/2021/"), QStringLiteral("2021"), volumeFolder(1, "2021"));
    drive(map().onGeotagPicked(45, 9));
    EXPECT_EQ(noticeTexts(), QStringList{"No photos without a location in this folder."});
    EXPECT_TRUE(folderAsks.isEmpty());
    EXPECT_TRUE(column(QStringLiteral("SELECT hash FROM placed_log")).isEmpty());
}

// "Assign" on a folder of 7 places them with an undo that clears exactly those 7.
TEST_F(GeotagTest, FolderAssignAndUndo)
{
    QList<std::tuple<QString, qint64, QString>> files;
    for (int i = 0; i < 7; ++i)
        files.append({QStringLiteral("f%1").arg(i), 1, QStringLiteral("2021/f%1.jpg").arg(i)});
    // A file of the same folder that already has a position: it must be neither counted, moved nor
    // cleared by the undo.
    files.append({QStringLiteral("kept"), 1, QStringLiteral("2021/kept.jpg")});
    addFiles(files);
    exec(QStringLiteral("UPDATE files SET lat = 3, lng = 4 WHERE hash = 'kept'"));
    // Agrees to the question asked before a folder is placed.
    folderAnswer = true;
    startBrowserFolderGeotag(home()); // no browser level: nothing starts
    EXPECT_FALSE(map().geotagActive());
    map().startFolderGeotag(QStringLiteral("/Photos/2021/"), QStringLiteral("2021"), volumeFolder(1, "2021"));
    drive(map().onGeotagPicked(45.123456, 12.654321));
    EXPECT_EQ(folderAsks, QStringList{"7 /Photos/2021/"});
    EXPECT_FALSE(map().hideMapWebView());
    // The 7 new ones and "kept". The map's list has only 7, because "kept" was placed by SQL and
    // never added to it.
    EXPECT_EQ(placed().size(), 8);
    EXPECT_EQ(map().gpsPins().size(), 7);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].text, QStringLiteral("7 photos positioned (45.1235, 12.6543)"));
    ASSERT_TRUE(notices[0].action.has_value());

    // The undo may still be running when the callback returns, so the rows are read only after its
    // notice has appeared.
    notices[0].action->callback();
    waitForNotice(QStringLiteral("7 locations undone."));
    EXPECT_EQ(placed(), QStringList{"kept"});
    EXPECT_TRUE(map().gpsPins().isEmpty());
}

// The undo of a group larger than the connection's variable limit clears every file.
TEST_F(GeotagTest, UndoPastTheVariableLimit)
{
    // Lowers the limit on this connection to 1000 variables, so one statement with a variable for
    // each of the 2500 files would be refused.
    runTask(db->runOnWorker<void>(
        [](SqliteConnection &c) { sqlite3_limit(c.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 1000); }));
    runTask(db->runOnWorker<void>([](SqliteConnection &c) {
        // One transaction around all 5000 inserts spares a commit for each of them.
        c.execute(QStringLiteral("BEGIN"));
        for (int i = 0; i < 2500; ++i) {
            // The ids are set here, from 100 up, so the copies row can name its file without
            // looking it up.
            c.execute(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (?, ?, 'x.jpg')"),
                sqlArgs(qint64(100 + i), QStringLiteral("h%1").arg(i)));
            c.execute(
                QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'v', ?,"
                               " 1, 1)"),
                sqlArgs(qint64(100 + i), QStringLiteral("big/%1.jpg").arg(i)));
        }
        c.execute(QStringLiteral("COMMIT"));
    }));
    // Calls the group placement directly, without a click or a question.
    drive(map().geotagGroup(1, 2, volumeFolder(1, QStringLiteral("big")), std::nullopt));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM files WHERE lat IS NOT NULL")), QStringList{"2500"});
    ASSERT_EQ(notices.size(), 1);
    ASSERT_TRUE(notices[0].action.has_value());
    notices[0].action->callback();
    waitForNotice(QStringLiteral("2500 locations undone."));
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM files WHERE lat IS NOT NULL")), QStringList{"0"});
}

// A write failing part way places none of the group and offers no undo.
TEST_F(GeotagTest, FailingWritePlacesNone)
{
    QList<std::tuple<QString, qint64, QString>> files;
    for (int i = 0; i < 7; ++i)
        files.append({QStringLiteral("f%1").arg(i), 1, QStringLiteral("2021/f%1.jpg").arg(i)});
    addFiles(files);
    // The trigger checks the log before each update: the first four files pass and are logged, and
    // the fifth finds 4 rows and aborts. ABORT undoes only the statement that hit it, so files
    // placed by earlier statements are cleared only if the whole group is rolled back.
    exec(QStringLiteral("CREATE TRIGGER fail_fifth BEFORE UPDATE OF lat ON files WHEN NEW.lat IS NOT NULL AND "
                        "(SELECT COUNT(*) FROM placed_log) >= 4 BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_ANY_THROW(drive(map().geotagGroup(1, 2, volumeFolder(1, QStringLiteral("2021")), std::nullopt)));
    EXPECT_TRUE(placed().isEmpty());
    EXPECT_TRUE(notices.isEmpty());
    // The map's list must not run ahead of the catalogue: no pin appears for a file whose
    // placement was undone.
    EXPECT_TRUE(map().gpsPins().isEmpty());
}

} // namespace corvanta::testing
