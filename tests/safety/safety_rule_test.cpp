#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "safety/safety_rule.h"

using namespace corvanta;
using corvanta::testing::runTask;

namespace {

// One copy of a file: where it lies and whether it is still there.
struct CopyPlace {
    const char
        *place; // "B1", "B2" (backup volumes), "L" (local volume), "GONE" (deleted volume row), "P1", "P2" (phones),
                // "SB", "SP" (a backup folder and the Pictures folder of the system disk "SYS"),
                // "DB", "DF" (disk "DISKA" as a backup volume and a folder volume of it)
    int status = 1;
};

// A catalogue with two backup volumes and one local volume.
class SafetyRuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        exec("INSERT INTO volumes (id, label, is_backup) VALUES (1, 'B1', 1), (2, 'B2', 1), (3, 'L', 0)");
        exec("INSERT INTO volumes (id, label, is_backup, serial_number) VALUES (4, 'SB', 1, 'SYS-Backup'), "
             "(5, 'SP', 0, 'SYS-Pictures'), (6, 'DB', 1, 'DISKA'), (7, 'DF', 0, 'DISKA-Photos')");
    }
    void TearDown() override { runTask(closeCatalogueDatabase(db)); }

    void exec(const char *sql, SqlArgs args = {}) { runTask(executeSql(db, QString::fromUtf8(sql), std::move(args))); }

    qint64 addFile(const QString &hash, int mediaType, const std::vector<CopyPlace> &copies, qint64 size = 10)
    {
        exec("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, ?, ?)",
            sqlArgs(hash, hash, size, mediaType));
        const ResultRow row = runTask(firstRowOf(customSelect(db, QStringLiteral("SELECT last_insert_rowid() AS id"))));
        const qint64 id = readColumn<qint64>(row, u"id");
        int n = 0;
        for (const CopyPlace &copy : copies) {
            const QString place = QString::fromLatin1(copy.place);
            std::optional<qint64> volume;
            if (place == QLatin1String("B1"))
                volume = 1;
            else if (place == QLatin1String("B2"))
                volume = 2;
            else if (place == QLatin1String("L"))
                volume = 3;
            else if (place == QLatin1String("GONE"))
                volume = 99;
            else if (place == QLatin1String("SB"))
                volume = 4;
            else if (place == QLatin1String("SP"))
                volume = 5;
            else if (place == QLatin1String("DB"))
                volume = 6;
            else if (place == QLatin1String("DF"))
                volume = 7;
            exec("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)",
                sqlArgs(id, place, QStringLiteral("p%1").arg(n++), copy.status, volume));
        }
        return id;
    }

    // The verdict of the row condition and of the aggregate form, and the place count.
    struct Verdict {
        bool safe;
        bool aggregateSafe;
        qint64 aggregateCopies;
        std::optional<qint64> locations;
    };
    Verdict verdictOf(qint64 id)
    {
        Verdict v;
        v.safe = runTask(isFileSafe(db, id));
        const ResultRow aggregate = runTask(firstRowOf(customSelect(db,
            QStringLiteral("WITH ") + safetyByFile()
                + QStringLiteral(" SELECT COALESCE(cc.copies, 0) AS copies, COALESCE(cc.is_safe, 0) AS is_safe "
                                 "FROM files mf LEFT JOIN cc ON cc.file_id = mf.id WHERE mf.id = ?"),
            {SqlVariable::withInt(id)})));
        v.aggregateSafe = readColumn<bool>(aggregate, u"is_safe");
        v.aggregateCopies = readColumn<qint64>(aggregate, u"copies");
        const ResultRow places = runTask(firstRowOf(customSelect(db,
            QStringLiteral("SELECT ") + locationCount() + QStringLiteral(" FROM files mf WHERE mf.id = ?"),
            {SqlVariable::withInt(id)})));
        v.locations = readOptionalColumn<qint64>(places, u"copies");
        return v;
    }

    corvanta::testing::TempHome home;
    CatalogueDatabase db;
};

} // namespace

// The rule over places: a backup copy plus a second place is safe, nothing else is; a
// place is a disk, never a second volume of it; the aggregate form agrees, and missing
// copies count only as known places.
TEST_F(SafetyRuleTest, RuleTable)
{
    const struct {
        const char *name;
        std::vector<CopyPlace> copies;
        bool safe;
        qint64 places;
    } rows[] = {
        {"backup + phone", {{"B1"}, {"P1"}}, true, 2},
        {"backup + backup", {{"B1"}, {"B2"}}, true, 2},
        {"two copies on one backup", {{"B1"}, {"B1"}}, false, 1},
        {"missing backup + local + phone", {{"B1", 2}, {"L"}, {"P1"}}, false, 3},
        {"local + two phones", {{"L"}, {"P1"}, {"P2"}}, false, 2},
        {"two phones", {{"P1"}, {"P2"}}, false, 1},
        {"two phones + backup", {{"P1"}, {"P2"}, {"B2", 0}}, true, 2},
        {"backup + local", {{"B1", 0}, {"L"}}, true, 2},
        {"missing backup + local", {{"B1", 2}, {"L"}}, false, 2},
        {"backup + missing local", {{"B1"}, {"L", 2}}, false, 2},
        {"deleted volume + local", {{"GONE"}, {"L"}}, false, 2},
        {"no copies", {}, false, 0},
        // A place is a disk: volumes of one disk, folder volumes included, are one.
        {"backup folder + Pictures of one disk", {{"SB"}, {"SP"}}, false, 2},
        {"backup disk + its own folder volume", {{"DB"}, {"DF"}}, false, 2},
        {"backup disk + folder of another disk", {{"DB"}, {"SP"}}, true, 2},
        {"backup folder + volume of unknown disk", {{"SB"}, {"L"}}, true, 2},
        {"one disk + phone", {{"SB"}, {"SP"}, {"P1"}}, true, 3},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const qint64 id = addFile(QStringLiteral("h%1").arg(n++), 0, row.copies);
        const Verdict v = verdictOf(id);
        EXPECT_EQ(v.safe, row.safe);
        EXPECT_EQ(v.aggregateSafe, row.safe);
        EXPECT_EQ(v.aggregateCopies, row.places);
        EXPECT_EQ(v.locations.value_or(0), row.places);
    }
}

// Unsafe counts take media types 0-3 with a present copy only; safe lists take safe files only.
TEST_F(SafetyRuleTest, CountsAndLists)
{
    addFile(QStringLiteral("safe"), 0, {{"B1", 0}, {"P1"}}, 100);
    addFile(QStringLiteral("unsafePhoto"), 0, {{"L"}}, 1);
    addFile(QStringLiteral("unsafeDoc"), 3, {{"L"}, {"P1"}}, 2);
    addFile(QStringLiteral("otherKind"), 4, {{"L"}}, 1000);
    addFile(QStringLiteral("allMissing"), 1, {{"L", 2}}, 2000);
    addFile(QStringLiteral("safeNoStatus0"), 2, {{"B1", 1}, {"L"}}, 50);
    EXPECT_EQ(runTask(countUnsafeFiles(db)), 2);
    EXPECT_EQ(runTask(unsafeBytes(db)), 3);
    QStringList safe = runTask(safeFileHashes(db));
    safe.sort();
    EXPECT_EQ(safe, QStringList({QStringLiteral("safe"), QStringLiteral("safeNoStatus0")}));
    EXPECT_EQ(runTask(syncedSafeFileHashes(db)), QStringList({QStringLiteral("safe")}));
}

// The texts keep to their reserved aliases and name the row mf, so they paste into
// one statement together.
TEST_F(SafetyRuleTest, TextsPasteTogether)
{
    addFile(QStringLiteral("x"), 0, {{"B1"}, {"L"}});
    const QString sql = QStringLiteral("WITH ") + safetyByFile() + QStringLiteral(" SELECT mf.hash AS id, ")
        + locationCount() + QStringLiteral(", CASE WHEN ") + safeFileCondition()
        + QStringLiteral(" THEN 1 ELSE 0 END AS is_safe, COALESCE(cc.is_safe, 0) AS agg FROM files mf "
                         "LEFT JOIN cc ON cc.file_id = mf.id WHERE NOT ")
        + unsafeMediaCondition();
    const std::vector<ResultRow> rows = runTask(selectRows(customSelect(db, sql)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(readColumn<bool>(rows[0], u"is_safe"));
    EXPECT_TRUE(readColumn<bool>(rows[0], u"agg"));
    EXPECT_EQ(readColumn<qint64>(rows[0], u"copies"), 2);
}
