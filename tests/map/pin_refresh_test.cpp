#include <cmath>
#include <ctime>
#include <string_view>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/format_bytes.h"
#include "kit/run_task.h"
#include "map/map_pins.h"
#include "map/pin_refresh.h"
#include "shell/dashboard.h"
#include "shell/home_fixture.h"
#include "shell/last_backup_age.h"
#include "shell/small_elements.h"
#include "texts/app_localizations.h"
#include "volumes/scan_host.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

constexpr qint64 kUnsafePhotoSize = 2'345'678;

// A started controller over a real catalogue file in the temporary home.
class PinRefreshTest : public HomeScreenTest {
protected:
    void SetUp() override
    {
        HomeScreenTest::SetUp();
        makeStarted();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
    }
    void TearDown() override
    {
        if (db)
            runTask(closeCatalogueDatabase(*db));
        HomeScreenTest::TearDown();
    }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }

    // Backup volume 1, other volume 2; a safe photo on both, an unsafe photo on 2 only, a
    // photo with only missing copies, and an "other" file on volume 2 in a downloads folder.
    void fillFixture()
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, is_backup, last_seen) VALUES (1, 'Backup', "
                            "'/media/u/B', 1, 1700000000000)"));
        exec(QStringLiteral(
            "INSERT INTO volumes (id, label, root_path, is_backup) VALUES (2, 'Foto', '/media/u/F', 0)"));
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                            " (1, 'h1', 'safe.jpg', 1000, 0, 3000, 45.5, 9.2),"
                            " (2, 'h2', 'unsafe.jpg', %1, 0, 2000, 0, 0),"
                            " (3, 'h3', 'gone.jpg', 5000, 0, 1000, 0, 10),"
                            " (4, 'h4', 'other.bin', 7000, 4, 500, NULL, NULL)")
                 .arg(kUnsafePhotoSize));
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                            " (1, 'b', 'Foto/safe.jpg', 0, 1), (1, 'f', 'safe.jpg', 1, 2),"
                            " (2, 'f', 'unsafe.jpg', 1, 2), (3, 'f', 'gone.jpg', 2, 2),"
                            " (4, 'f', '/home/u/Downloads/other.bin', 1, 2)"));
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare'), (1, 'estate')"));
    }
    void refresh() { runTask(controller->map()._refreshPinsFromDb()); }
    void waitForCounts()
    {
        ASSERT_TRUE(spinUntil([&] {
            return controller->map().unsafeFileCount() == 1 && controller->unsafeBytes() != 0
                && controller->lastBackupAt().has_value();
        }));
    }

    void changedRowsReadAgainEqualAFullRefresh(bool unsafeView);

    std::shared_ptr<CatalogueDatabase> db;
};

} // namespace

// The fixture gives one unsafe file (the second photo), pins only for real positions, recent files without downloads.
TEST_F(PinRefreshTest, FixtureGivesPinsRecentFilesAndOneUnsafeFile)
{
    fillFixture();
    refresh();
    waitForCounts();
    HomeController &c = *controller;
    EXPECT_EQ(c.unsafeBytes(), kUnsafePhotoSize);
    EXPECT_EQ(c.totalFiles(), 4);
    EXPECT_EQ(c.copyCount(), 5);
    EXPECT_EQ(c.totalBytes(), 1000 + kUnsafePhotoSize + 5000 + 7000);
    EXPECT_EQ(c.lastBackupAt(), 1'700'000'000'000);

    // A position of exactly 0, 0 is no pin; 0, 10 is.
    ASSERT_EQ(c.map().gpsPins().size(), 2);
    const MapPin &safe = c.map().gpsPins()[0];
    EXPECT_EQ(safe.name, QStringLiteral("safe.jpg"));
    EXPECT_TRUE(safe.isSafe);
    EXPECT_EQ(safe.copies, 2);
    EXPECT_EQ(safe.path, QStringLiteral("Foto/safe.jpg")); // the backup copy comes first
    EXPECT_EQ(safe.bestVolumeId, 1);
    EXPECT_EQ(safe.tags.size(), 2);
    EXPECT_EQ(c.map().gpsPins()[1].name, QStringLiteral("gone.jpg"));
    EXPECT_TRUE(c.map().gpsPins()[1].path.isEmpty()); // only a missing copy
    ASSERT_EQ(c.map().filteredPins().size(), 2);
    EXPECT_EQ(c.map().filteredPins()[0].id, QStringLiteral("h1"));

    ASSERT_EQ(c.map()._recentFiles().size(), 3);
    EXPECT_EQ(c.map()._recentFiles()[1].name, QStringLiteral("unsafe.jpg"));
    EXPECT_TRUE(std::isnan(c.map()._recentFiles()[1].lat));
    EXPECT_FALSE(c.map()._recentFiles()[1].isSafe);

    // The dashboard shows the count and the unsafe photo's size.
    c.setStartupCompleteForTesting(true);
    StatCardsRow cards(c, commands);
    const AppLocalizations &t = AppLocalizations::of(nullptr);
    EXPECT_EQ(cards.safetyCard()->title(), t.atRiskCountText(1));
    EXPECT_EQ(cards.safetyCard()->subtitle(), formatBytes(kUnsafePhotoSize));
    EXPECT_EQ(cards.filesCard()->title(), t.filesInLocationsText(4, 5));
    EXPECT_TRUE(cards.safetyCard()->isTappable());
}

// During a scan, and within 30 whole seconds after one, an empty answer keeps the pins; later it clears them.
TEST_F(PinRefreshTest, EmptyPositionsKeepThePinsRightAfterAScan)
{
    fillFixture();
    refresh();
    ASSERT_EQ(controller->map().gpsPins().size(), 2);
    exec(QStringLiteral("UPDATE files SET lat = NULL, lng = NULL"));

    controller->volumes().scanHost().progress().markEnded(clock.monotonicMs() - 29'999);
    refresh();
    EXPECT_EQ(controller->map().gpsPins().size(), 2);
    EXPECT_EQ(controller->map()._recentFiles().size(), 3);

    controller->volumes().scanHost().progress().markEnded(clock.monotonicMs() - 31'000);
    refresh();
    EXPECT_TRUE(controller->map().gpsPins().isEmpty());
    // The list beside the map followed the pins, so it empties with them.
    EXPECT_TRUE(controller->map().filteredPins().isEmpty());
}

// With the unsafe view on, the list beside the map holds only unsafe pins; a text search keeps its own list.
TEST_F(PinRefreshTest, FilteredPinsFollowTheViewRules)
{
    fillFixture();
    controller->map().setShowOnlyUnsafe(true);
    refresh();
    ASSERT_EQ(controller->map().filteredPins().size(), 1);
    EXPECT_EQ(controller->map().filteredPins()[0].name, QStringLiteral("gone.jpg"));

    controller->map().setShowOnlyUnsafe(false);
    controller->search().setTextSearchActive(true);
    controller->map().setFilteredPins({pin(QStringLiteral("found.jpg"))});
    refresh();
    ASSERT_EQ(controller->map().filteredPins().size(), 1);
    EXPECT_EQ(controller->map().filteredPins()[0].name, QStringLiteral("found.jpg"));
}

namespace {

QStringList idsOf(const QList<MapPin> &pins)
{
    QStringList ids;
    for (const MapPin &pin : pins)
        ids << pin.id + QLatin1Char('|') + pin.name + QLatin1Char('|') + QString::number(pin.copies);
    return ids;
}

} // namespace

// Files added after a read join the lists in the full refresh's order (newer, older and
// in between, with equal times, with and without a position, one in a downloads folder).
TEST_F(PinRefreshTest, AppendedPinsEqualAFullRefresh)
{
    fillFixture();
    refresh();
    ASSERT_EQ(controller->map().pinsReadUpTo(), 4);
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                        " (5, 'h5', 'newest.jpg', 10, 0, 9000, 1, 1),"
                        " (6, 'h6', 'between.jpg', 10, 0, 2500, 2, 2),"
                        " (7, 'h7', 'same-time.jpg', 10, 0, 3000, 3, 3),"
                        " (8, 'h8', 'oldest.mp4', 10, 1, 100, NULL, NULL),"
                        " (9, 'h9', 'undated.jpg', 10, 0, NULL, 4, 4),"
                        " (10, 'h10', 'download.jpg', 10, 0, 2600, 5, 5)"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                        " (5, 'f', 'a/newest.jpg', 1, 2), (6, 'f', 'a/between.jpg', 1, 2),"
                        " (7, 'f', 'a/same-time.jpg', 1, 2), (8, 'f', 'a/oldest.mp4', 1, 2),"
                        " (9, 'f', 'a/undated.jpg', 1, 2), (10, 'f', 'Downloads/download.jpg', 1, 2)"));
    runTask(controller->map()._appendNewPinsFromDb());
    const MapPart &map = controller->map();
    EXPECT_EQ(map.pinsReadUpTo(), 10);
    const QStringList gps = idsOf(map.gpsPins());
    const QStringList recent = idsOf(map._recentFiles());
    const QStringList filtered = idsOf(map.filteredPins());
    EXPECT_EQ(gps.size(), 7);
    EXPECT_EQ(recent.size(), 8);

    refresh();
    EXPECT_EQ(gps, idsOf(map.gpsPins()));
    EXPECT_EQ(recent, idsOf(map._recentFiles()));
    EXPECT_EQ(filtered, idsOf(map.filteredPins()));
}

// A file read before keeps its pin until a full refresh; then a change and a removal
// show. An append that finds the lists read anew meanwhile adds nothing twice.
TEST_F(PinRefreshTest, ChangedRowsWaitForTheFullRefreshAndNothingDoubles)
{
    fillFixture();
    refresh();
    exec(QStringLiteral("UPDATE files SET name = 'renamed.jpg' WHERE id = 1"));
    exec(QStringLiteral("DELETE FROM copies WHERE file_id = 3"));
    exec(QStringLiteral("DELETE FROM files WHERE id = 3"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                        " (5, 'h5', 'new.jpg', 10, 0, 4000, 1, 1)"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                        " (5, 'f', 'new.jpg', 1, 2)"));
    runTask(controller->map()._appendNewPinsFromDb());
    const MapPart &map = controller->map();
    EXPECT_EQ(idsOf(map.gpsPins()), QStringList({"h5|new.jpg|1", "h1|safe.jpg|2", "h3|gone.jpg|1"}));

    // Both orders of an append and a full refresh in flight together.
    for (const bool appendFirst : {true, false}) {
        SCOPED_TRACE(appendFirst);
        exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) VALUES"
                            " ('%1', 'x.jpg', 10, 0, 5000, 1, 1)")
                 .arg(appendFirst ? QStringLiteral("xa") : QStringLiteral("xb")));
        std::exception_ptr failed;
        auto both = [&]() -> QCoro::Task<> {
            QCoro::Task<> first
                = appendFirst ? controller->map()._appendNewPinsFromDb() : controller->map()._refreshPinsFromDb();
            QCoro::Task<> second
                = appendFirst ? controller->map()._refreshPinsFromDb() : controller->map()._appendNewPinsFromDb();
            co_await std::move(first);
            co_await std::move(second);
        };
        runTask(both());
        QStringList shown = idsOf(map.gpsPins());
        const QStringList full = shown;
        shown.removeDuplicates();
        EXPECT_EQ(shown, full);
        refresh();
        EXPECT_EQ(idsOf(map.gpsPins()), full);
    }
    EXPECT_EQ(idsOf(map.gpsPins()).mid(2), QStringList({"h5|new.jpg|1", "h1|renamed.jpg|2"}));
}

namespace {

// Every field a refresh fills, of each pin in order.
QStringList pinsAsText(const QList<MapPin> &pins)
{
    QStringList out;
    for (const MapPin &p : pins) {
        out << QStringList{p.id, p.path, p.name, QString::number(p.lat), QString::number(p.lng),
            p.createdAt ? QString::number(*p.createdAt) : QStringLiteral("-"), QString::number(p.copies),
            QString::number(p.isSafe), QString::number(p.size), p.tags.join(u','), p.mediaKind,
            p.bestVolumeId ? QString::number(*p.bestVolumeId) : QStringLiteral("-"),
            p.scanFrom.value_or(QStringLiteral("-")), p.rootPath.value_or(QStringLiteral("-")),
            QString::number(p.fileId)}
                   .join(u'|');
    }
    return out;
}

} // namespace

// The files whose rows changed, read again by id, leave the lists as a full refresh
// would: a new name, a new time (moved among others of equal time), a lost position,
// a new copy, a file gone and one that now lies in a downloads folder; a changed file
// above the lists' mark waits for the next append and is not shown twice. Both with
// the list beside the map following the pins and in the unsafe view.
void PinRefreshTest::changedRowsReadAgainEqualAFullRefresh(bool unsafeView)
{
    {
        fillFixture();
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                            " (5, 'h5', 'same-a.jpg', 10, 0, 3000, 1, 1), (6, 'h6', 'same-b.jpg', 10, 0, 3000, 2, 2)"));
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                            " (5, 'f', 'a/same-a.jpg', 1, 2), (6, 'f', 'a/same-b.jpg', 1, 2)"));
        controller->map().setShowOnlyUnsafe(unsafeView);
        refresh();
        ASSERT_EQ(controller->map().pinsReadUpTo(), 6);
        exec(QStringLiteral("UPDATE files SET name = 'renamed.jpg', created_at = 3000 WHERE id = 2"));
        exec(QStringLiteral("UPDATE files SET lat = NULL, lng = NULL WHERE id = 5"));
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                            " (6, 'b', 'Foto/same-b.jpg', 0, 1), (1, 'f', 'Downloads/safe.jpg', 1, 2)"));
        exec(QStringLiteral("DELETE FROM copies WHERE file_id = 3"));
        exec(QStringLiteral("DELETE FROM files WHERE id = 3"));
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat, lng) VALUES"
                            " (7, 'h7', 'later.jpg', 10, 0, 3000, 3, 3)"));
        runTask(controller->map()._refreshChangedPinsFromDb({7, 3, 2, 5, 6, 1, 2}));
        runTask(controller->map()._appendNewPinsFromDb());
        const MapPart &map = controller->map();
        const QStringList gps = pinsAsText(map.gpsPins());
        const QStringList recent = pinsAsText(map._recentFiles());
        const QStringList filtered = pinsAsText(map.filteredPins());
        EXPECT_EQ(gps.filter(QStringLiteral("h7|")).size(), 1);

        refresh();
        EXPECT_EQ(gps, pinsAsText(map.gpsPins()));
        EXPECT_EQ(recent, pinsAsText(map._recentFiles()));
        EXPECT_EQ(filtered, pinsAsText(map.filteredPins()));
        EXPECT_EQ(map._recentFiles().size(), 4); // h1 now in a downloads folder, h3 gone
        EXPECT_EQ(map.gpsPins().size(), 3); // h2 at 0, 0 and h5 without a position have none
        EXPECT_EQ(map.filteredPinsFollowGps(), !unsafeView);
    }
}

TEST_F(PinRefreshTest, ChangedRowsReadAgainEqualAFullRefresh)
{
    changedRowsReadAgainEqualAFullRefresh(false);
}

TEST_F(PinRefreshTest, ChangedRowsReadAgainEqualAFullRefreshInTheUnsafeView)
{
    changedRowsReadAgainEqualAFullRefresh(true);
}

// The page forms keep their key order, and a capture time reads as local date and time with milliseconds.
TEST(MapPins, JsonFormsAndDate)
{
    MapPin p;
    p.id = QStringLiteral("abc");
    p.name = QStringLiteral("x.jpg");
    p.lat = 1.5;
    p.lng = 2.5;
    p.copies = 2;
    p.createdAt = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 250)).toMSecsSinceEpoch();
    EXPECT_EQ(pinDateText(p), QStringLiteral("2024-03-05 14:07:09.250"));
    EXPECT_EQ(pinToJson(p).dump(),
        R"({"id":"abc","lat":1.5,"lng":2.5,"name":"x.jpg","date":"2024-03-05 14:07:09.250","copies":2,"isSafe":false,"hasPc":false})");
    EXPECT_EQ(pinToJsonCompact(p).dump(), R"({"id":"abc","lat":1.5,"lng":2.5,"copies":2,"hasPc":false})");
    MapPin nowhere;
    EXPECT_EQ(pinsJsonArray({p, nowhere}).count(QStringLiteral("\"id\"")), 1);
}

// The list written for the page equals the dump of each pin's form, for texts JSON must
// escape, numbers of every kind, and capture times around every change of the UTC offset
// from 1970 to 2038 in zones with odd rules, plus times before and after that span.
TEST(MapPins, WrittenListEqualsTheFormsDump)
{
    auto dumped = [](const QList<MapPin> &pins, PinForm form) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const MapPin &p : pins) {
            if (hasNumericCoordinates(p))
                array.push_back(form(p));
        }
        return QString::fromStdString(array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    };
    QList<MapPin> pins;
    const QString names[] = {QStringLiteral("a\"b\\c/d.jpg"), QStringLiteral("tab\there\nnew\x01\x1f\x7f.jpg"),
        QStringLiteral("perché città €.jpg"), QString(QChar(0xD800)) + QStringLiteral("lone.jpg"), QString()};
    const double coordinates[] = {0.0, -0.0, 41.9028, -12.4964, 45.0, 1e-7, 123456789.125, 1e300, std::nan("")};
    int n = 0;
    for (const QString &name : names) {
        for (const double c : coordinates) {
            MapPin p;
            p.id = name + QString::number(n);
            p.name = name;
            p.lat = c;
            p.lng = -c;
            p.copies = n % 4 - 1;
            p.isSafe = n % 2 == 0;
            p.path = n % 3 == 0 ? QString() : QStringLiteral("x.jpg");
            if (n % 5 != 0)
                p.createdAt = qint64(n) * 1'234'567'891;
            pins << p;
            ++n;
        }
    }
    for (const PinForm form : {&pinToJson, &pinToJsonUnsafe, &pinToJsonWithoutSafeFlag, &pinToJsonCompact})
        EXPECT_EQ(pinsJsonArray(pins, form), dumped(pins, form));

    const QByteArray zoneBefore = qgetenv("TZ");
    for (const char *zone :
        {"UTC", "Europe/Rome", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        qputenv("TZ", zone);
        tzset();
        QList<MapPin> times;
        auto at = [&times](qint64 ms) {
            MapPin p;
            p.id = QString::number(ms);
            p.lat = 1;
            p.lng = 2;
            p.createdAt = ms;
            times << p;
        };
        auto offset = [](qint64 secs) {
            const time_t t = time_t(secs);
            tm local{};
            localtime_r(&t, &local);
            return local.tm_gmtoff;
        };
        const qint64 day = 86'400;
        for (qint64 s = 0; s < 2'146'000'000; s += day) {
            if (offset(s) == offset(s + day))
                continue;
            qint64 low = s, high = s + day; // the offset changes in (low, high]
            while (high - low > 1) {
                const qint64 mid = (low + high) / 2;
                (offset(mid) == offset(s) ? low : high) = mid;
            }
            for (const qint64 ms : {high * 1000 - 1001, high * 1000 - 1, high * 1000, high * 1000 + 999})
                at(ms);
        }
        for (const qint64 ms : {qint64(0), qint64(999), qint64(-1), qint64(-86'400'001), qint64(2'145'916'799'999),
                 qint64(2'145'916'800'000), qint64(4'102'444'800'123), qint64(-2'208'988'800'000)})
            at(ms);
        if (std::string_view(zone) != "UTC")
            EXPECT_GT(times.size(), 8); // an offset change found: the zone is installed
        EXPECT_EQ(pinsJsonArray(times), dumped(times, &pinToJson));
    }
    qputenv("TZ", zoneBefore);
    tzset();
}

// Last-backup ages: none is never, under 24 h today, 24 h one day, 48 h two days, the future today.
TEST(LastBackupAge, DaysAreTruncated)
{
    const AppLocalizations &t = AppLocalizations::of(nullptr);
    const qint64 now = 1'800'000'000'000;
    const qint64 hour = 3'600'000;
    EXPECT_EQ(lastBackupAgeText(t, std::nullopt, now), t.neverText());
    EXPECT_EQ(lastBackupAgeText(t, now - 23 * hour - 59 * 60'000, now), t.todayText());
    EXPECT_EQ(lastBackupAgeText(t, now - 24 * hour, now), t.oneDayAgoText());
    EXPECT_EQ(lastBackupAgeText(t, now - 48 * hour, now), t.daysAgoText(2));
    EXPECT_EQ(lastBackupAgeText(t, now + 5 * 60'000, now), t.todayText());
}
