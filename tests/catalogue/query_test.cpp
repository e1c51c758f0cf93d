/*
 * Checks the layer that turns SQL results into typed values and typed records back into SQL.
 * Values pass from a query through ResultRow and the column readers into records such as Volume,
 * and from companions through validation into inserts and updates. A companion field is absent,
 * null or a value, and the write tests rest on that difference. Conditions belong to one table and
 * are combined before a select, update or delete runs. Most tests write through the typed
 * functions and read back with plain SQL, or the reverse, so that an error in one direction is not
 * hidden by the other.
 */
#include "catalogue/row_records.h"
#include "catalogue/typed_queries.h"
#include "kit/catalogue_fixture.h"

using namespace corvanta;
using corvanta::testing::awaitTask;
using corvanta::testing::CatalogueTest;

namespace {

ResultRow oneRow(CatalogueTest *, CatalogueDatabase &db, const QString &sql)
{
    // Goes through firstRowOf, so a query without rows throws instead of giving an empty row.
    return awaitTask(firstRowOf(customSelect(db, sql)));
}

} // namespace

// selectFirstOrNull gives none on an empty result and the first of several rows;
// firstRowOf fails on an empty result, and COUNT(*) over an empty table reads 0.
TEST_F(CatalogueTest, SelectShapes)
{
    EXPECT_FALSE(awaitTask(selectFirstOrNull(customSelect(*db, QStringLiteral("SELECT hash FROM files")))).has_value());
    exec(QStringLiteral("INSERT INTO files (hash) VALUES ('a'), ('b'), ('c')"));
    // Without ORDER BY the first row would be up to SQLite; sorted, it has to be a.
    const auto first
        = awaitTask(selectFirstOrNull(customSelect(*db, QStringLiteral("SELECT hash FROM files ORDER BY hash"))));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(readColumn<QString>(*first, u"hash"), QStringLiteral("a"));
    // WHERE 0 matches nothing although the table has rows, so the failure comes from the empty
    // result.
    EXPECT_THROW(
        awaitTask(firstRowOf(customSelect(*db, QStringLiteral("SELECT hash FROM files WHERE 0")))), CatalogueError);
    exec(QStringLiteral("DELETE FROM files"));
    // An aggregate without GROUP BY yields one row even over an empty table, so firstRowOf would
    // not fail here.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) as v FROM files")), 0);
    const auto bound = awaitTask(selectRows(customSelect(*db, QStringLiteral("SELECT ? AS a, ? AS b, ? AS c"),
        {SqlVariable::withBool(true), SqlVariable::withInt(std::nullopt),
            SqlVariable::withString(QStringLiteral("x"))})));
    // SQLite has no boolean type: true arrives as the integer 1, and an int variable without a
    // value arrives as NULL.
    EXPECT_EQ(bound[0].values()[0], SqlValue(qint64(1)));
    EXPECT_TRUE(bound[0].values()[1].isNull());
}

// readColumn converts by declared kind and fails on null or absent columns;
// readOptionalColumn gives none there.
TEST_F(CatalogueTest, ReadColumnConversions)
{
    // One row of literals gives each conversion a column with a known storage type, independent of
    // the types a table would declare.
    const ResultRow row = oneRow(this, *db,
        QStringLiteral("SELECT 2 AS two, 0 AS zero, '12' AS t12, 3.9 AS r39, -3.9 AS "
                       "rm39, 5 AS five, 'x' AS word, NULL AS n, 1.5 AS half"));
    EXPECT_TRUE(readColumn<bool>(row, u"two"));
    EXPECT_FALSE(readColumn<bool>(row, u"zero"));
    EXPECT_EQ(readColumn<qint64>(row, u"t12"), 12);
    // Reals are cut toward zero: 3.9 gives 3 and -3.9 gives -3. Rounding would give 4 and -4, and
    // rounding down would turn -3.9 into -4.
    EXPECT_EQ(readColumn<qint64>(row, u"r39"), 3);
    EXPECT_EQ(readColumn<qint64>(row, u"rm39"), -3);
    EXPECT_EQ(readColumn<QString>(row, u"five"), QStringLiteral("5"));
    EXPECT_EQ(readColumn<QString>(row, u"half"), QStringLiteral("1.5"));
    EXPECT_DOUBLE_EQ(readColumn<double>(row, u"five"), 5.0);
    // Text that is not a number is an error, whereas SQLite's own CAST would turn it into 0.
    EXPECT_THROW(readColumn<qint64>(row, u"word"), CatalogueError);
    EXPECT_THROW(readColumn<QString>(row, u"n"), CatalogueError);
    EXPECT_THROW(readColumn<QString>(row, u"missing"), CatalogueError);
    EXPECT_FALSE(readOptionalColumn<QString>(row, u"n").has_value());
    EXPECT_FALSE(readOptionalColumn<qint64>(row, u"missing").has_value());
}

// executeSql binds a boolean as 1, and refuses a second statement in one text.
TEST_F(CatalogueTest, ExecuteSqlBinding)
{
    exec(QStringLiteral("INSERT INTO volumes (label, ignored) VALUES (?, ?)"), {QStringLiteral("D"), true});
    EXPECT_EQ(scalar(QStringLiteral("SELECT ignored AS v FROM volumes")), 1);
    // SQLite's prepare compiles the first statement and hands back the rest as unused text.
    // Without the refusal, the second DELETE would be dropped silently.
    EXPECT_THROW(exec(QStringLiteral("DELETE FROM files; DELETE FROM copies")), CatalogueError);
    EXPECT_THROW(exec(QStringLiteral("INSERT INTO files (hash) VALUES (?)"), {}), CatalogueError);
}

// A companion that gives only label writes only that column; the others take their
// defaults, orphan_backup_only included.
TEST_F(CatalogueTest, InsertVolumeWritesOnlyGivenColumns)
{
    // The column is not in the schema that a new catalogue gets, so it is added here. Its NOT NULL
    // DEFAULT 0 lets an insert that does not mention it succeed.
    exec(QStringLiteral("ALTER TABLE volumes ADD COLUMN orphan_backup_only INTEGER NOT NULL DEFAULT 0"));
    const qint64 id = awaitTask(insertVolume(*db, VolumesCompanion::insert(QStringLiteral("Disk"))));
    const auto row = rows(QStringLiteral("SELECT * FROM volumes"));
    ASSERT_EQ(row.size(), 1u);
    const Volume v = rowToVolume(row[0]);
    // A default-constructed Volume has to match the column defaults: type 0, empty root path,
    // flags off and the optional fields unset. Only id and label are filled in.
    Volume expected;
    expected.id = id;
    expected.label = QStringLiteral("Disk");
    EXPECT_EQ(v, expected) << toString(v).toStdString();
    // Read from the raw row because the Volume record does not carry this column.
    EXPECT_EQ(readColumn<qint64>(row[0], u"orphan_backup_only"), 0);
}

// Validation: an absent label on insert, or a null given for a NOT NULL column, fails
// with the fixed messages before anything is written.
TEST_F(CatalogueTest, CompanionValidation)
{
    VolumesCompanion noLabel;
    // Setting one other field shows in the message how given and absent fields differ: Value(1)
    // against Value.absent().
    noLabel.type = 1;
    try {
        awaitTask(insertVolume(*db, noLabel));
        ADD_FAILURE();
    } catch (const InvalidDataError &e) {
        // The whole text is compared, down to the bullet and the final line break, so adding a
        // companion field or changing the field order means updating it here.
        EXPECT_EQ(e.message(),
            QStringLiteral("Sorry, VolumesCompanion(id: Value.absent(), label: Value.absent(), alias: "
                           "Value.absent(), type: Value(1), rootPath: Value.absent(), serialNumber: "
                           "Value.absent(), scanFrom: Value.absent(), deviceId: Value.absent(), "
                           "backupPath: Value.absent(), ignored: Value.absent(), lastSeen: "
                           "Value.absent(), lastScanned: Value.absent(), totalSize: Value.absent(), "
                           "freeSize: Value.absent(), isBackup: Value.absent(), isReadOnly: "
                           "Value.absent()) cannot be used for that because: \n• label: This value "
                           "was required, but isn't present\n"));
    }
    VolumesCompanion nullType = VolumesCompanion::insert(QStringLiteral("D"));
    // Assigning nullopt makes the field present with a null, which is not the same as leaving it
    // out. Left out, type would take the column default 0; given as null, it is an error.
    nullType.type = std::nullopt;
    const auto failures = validateVolumesCompanion(nullType, true);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field, QStringLiteral("type"));
    EXPECT_EQ(failures[0].message,
        QStringLiteral("This column is not nullable and doesn't have a default value. Null "
                       "fields thus can't be inserted."));
    EXPECT_THROW(awaitTask(insertVolume(*db, nullType)), InvalidDataError);
    // Neither of the two rejected inserts has left a row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM volumes")), 0);
}

// Typed update sets exactly the given columns on matching rows; an empty companion
// reports 0 and sends nothing; typed delete reports its count.
TEST_F(CatalogueTest, TypedUpdateAndDelete)
{
    VolumesCompanion a = VolumesCompanion::insert(QStringLiteral("A"));
    a.serialNumber = QStringLiteral("S1");
    a.scanFrom = QStringLiteral("/Photos");
    const qint64 idA = awaitTask(insertVolume(*db, a));
    const qint64 idB = awaitTask(insertVolume(*db, VolumesCompanion::insert(QStringLiteral("B"))));

    VolumesCompanion seen;
    // lastSeen gets a value and scanFrom an explicit null, which clears the stored "/Photos".
    // Fields left absent, such as serialNumber, must keep what they hold.
    seen.lastSeen = 99;
    seen.scanFrom = std::nullopt;
    EXPECT_EQ(awaitTask(updateTable(*db, db->volumes()).addCondition(volumeIdIs(idA)).updateRows(seen)), 1);
    // With no column given there would be nothing to put after SET, so the call answers 0 although
    // the condition matches a row.
    EXPECT_EQ(
        awaitTask(updateTable(*db, db->volumes()).addCondition(volumeIdIs(idA)).updateRows(VolumesCompanion())), 0);
    const auto found
        = awaitTask(selectFrom(*db, db->volumes()).addCondition(serialIs(QStringLiteral("S1"))).selectAllRows());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].lastSeen, 99);
    EXPECT_FALSE(found[0].scanFrom.has_value());
    EXPECT_EQ(found[0].serialNumber, QStringLiteral("S1"));

    EXPECT_EQ(awaitTask(deleteFrom(*db, db->volumes()).addCondition(whereVolumeId(idB)).deleteRows()), 1);
    // The repeated delete finds nothing and reports 0; a missing row is not an error.
    EXPECT_EQ(awaitTask(deleteFrom(*db, db->volumes()).addCondition(whereVolumeId(idB)).deleteRows()), 0);
    EXPECT_FALSE(awaitTask(selectFrom(*db, db->volumes()).addCondition(whereVolumeId(idB)).selectFirstRecordOrNull()));
}

// The shared conditions over volumes select the rows they name.
TEST_F(CatalogueTest, VolumeConditions)
{
    // Rows 1 to 3 share one root path and differ in serial: NULL, empty and S. Row 4 has another
    // root, so each condition below has rows to leave out.
    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, serial_number, is_backup, ignored, scan_from) VALUES "
        "(1, 'old', '/media/u/Disk/', NULL, 0, 0, NULL), (2, 'empty', '/media/u/Disk/', '', 1, 0, '/x'), "
        "(3, 'serial', '/media/u/Disk/', 'S', 0, 1, '/y'), (4, 'plain', '/', NULL, 0, 0, '/z')"));
    const auto ids = [&](Condition condition) {
        std::vector<qint64> out;
        for (const Volume &v :
            awaitTask(selectFrom(*db, db->volumes()).addCondition(std::move(condition)).selectAllRows()))
            out.push_back(v.id);
        return out;
    };
    // The argument has no trailing slash while the stored paths do, and they still match. NULL and
    // empty serials both count as none, so row 3 is left out.
    EXPECT_EQ(ids(legacyRootWithoutSerial(QStringLiteral("/media/u/Disk"))), (std::vector<qint64>{1, 2}));
    // Rows 1 and 4 have both flags at 0; row 2 is marked as a backup and row 3 as ignored.
    EXPECT_EQ(ids(plainVolumeCondition()), (std::vector<qint64>{1, 4}));
    EXPECT_EQ(
        ids(Condition::isNotNull(TableKind::Volumes, QStringLiteral("scan_from"))), (std::vector<qint64>{2, 3, 4}));
    // The intersection of the two results above: {1, 4} and {2, 3, 4} share only 4.
    EXPECT_EQ(ids(plainVolumeCondition() && Condition::isNotNull(TableKind::Volumes, QStringLiteral("scan_from"))),
        (std::vector<qint64>{4}));
    // A column name becomes part of the SQL text and cannot be bound, so a malformed one is
    // refused when the condition is built, before there is a query.
    EXPECT_THROW(Condition::equals(TableKind::Volumes, QStringLiteral("label; DROP TABLE x"), 1), CatalogueError);
    // A condition on files has no meaning in a select over volumes, so the mismatch of tables is
    // an error.
    EXPECT_THROW(
        awaitTask(selectFrom(*db, db->volumes()).addCondition(filesIdEquals(1)).selectAllRows()), CatalogueError);
}

// Row mapping with a prefix reads only the prefixed columns; a missing required
// column fails the mapping.
TEST_F(CatalogueTest, RowMappingWithPrefix)
{
    exec(QStringLiteral("INSERT INTO files (id, hash) VALUES (1, 'h')"));
    exec(QStringLiteral(
        "INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES (9, 1, 'P', 'a.jpg', 2, 4)"));
    // The bare id of 77 is a decoy: a mapping that ignored the prefix would return 77 instead of
    // 9. asset_id and uploaded_at are left out of the select to show that optional columns may be
    // missing.
    const auto joined
        = rows(QStringLiteral("SELECT 77 AS id, c.id AS \"c.id\", c.file_id AS \"c.file_id\", c.device_id AS "
                              "\"c.device_id\", c.path AS \"c.path\", c.status AS \"c.status\", c.volume_id "
                              "AS \"c.volume_id\", NULL AS \"c.volume_serial\" FROM copies c"));
    const FileCopy copy = rowToFileCopy(joined[0], QStringLiteral("c"));
    EXPECT_EQ(copy.id, 9);
    EXPECT_EQ(copy.volumeId, 4);
    EXPECT_FALSE(copy.uploadedAt.has_value());
    // Without a prefix the row offers just the bare id, and required columns such as file_id are
    // not found.
    EXPECT_THROW(rowToFileCopy(joined[0]), CatalogueError);
}

// Text and JSON forms carry the fields in order; equal records hash alike.
TEST_F(CatalogueTest, RecordForms)
{
    EXPECT_EQ(toString(FileTag{7, QStringLiteral("mare")}), QStringLiteral("FileTag(fileId: 7, tag: mare)"));
    Volume v;
    v.id = 3;
    v.label = QStringLiteral("Disk");
    v.lastSeen = 5;
    // Unset optional fields are written as null rather than left out, so the object has the same
    // keys in the same order whatever the record holds.
    EXPECT_EQ(QString::fromStdString(toJson(v).dump()),
        QStringLiteral("{\"id\":3,\"label\":\"Disk\",\"alias\":null,\"type\":0,\"rootPath\":\"\",\"serialNumber\":"
                       "null,\"scanFrom\":null,\"deviceId\":null,\"backupPath\":null,\"ignored\":false,\"lastSeen\":5,"
                       "\"lastScanned\":null,\"totalSize\":null,\"freeSize\":null,\"isBackup\":false,\"isReadOnly\":"
                       "false}"));
    MappedFile a;
    a.hash = QStringLiteral("h");
    a.lat = 45.5;
    MappedFile b = a;
    EXPECT_EQ(a, b);
    // Equal records must have equal hashes, or lookups in QHash and QSet would miss them. Unequal
    // ones may collide, so the hashes are not compared after b changes.
    EXPECT_EQ(qHash(a), qHash(b));
    b.lat = std::nullopt;
    EXPECT_NE(a, b);
    VolumesCompanion c1;
    c1.label = QStringLiteral("x");
    VolumesCompanion c2 = VolumesCompanion::insert(QStringLiteral("x"));
    // Setting the label by hand and using insert() must give the same companion: one field
    // present, the rest absent.
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(qHash(c1), qHash(c2));
}
