/*
 * Follows a phone's merge request from its JSON text to the catalogue rows, the files on disk, the
 * log and the reply. The MergeRequestTest cases need no server: they hold the strict reader to its
 * rules and then use it as the measure for the streaming decoder. The MergeTest cases seed rows
 * and archive files, send a body as phone-1 and read back what changed. A body without is_last
 * counts as the last one and gets the full reply, so tests that look just at stored effects often
 * send false.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "catalogue/settings_store.h"
#include "merge_fixture.h"
#include "phone/merge_request.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;

QString fingerprint(int n)
{
    // Lower-case hexadecimal padded to 20 digits, so fingerprint(100) is 00000000000000000064. One
    // test makes the same ids in SQL with printf('%020x'), and the two forms must stay equal.
    return QStringLiteral("%1").arg(n, 20, 16, QLatin1Char('0'));
}

Json entry(const QString &id, Json extra = Json::object())
{
    // The extra fields are laid over the id, so an "id" among them would replace it.
    Json out = Json{{"id", id.toStdString()}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

} // namespace

// A body is read strictly: each key's type or null, any other value fails the request.
TEST(MergeRequestTest, StrictTypes)
{
    struct Row {
        const char *name;
        const char *body;
        bool fails;
    };
    // A failing row breaks one rule in an otherwise acceptable body, so a wrong result points at
    // that rule. The JSON type decides, not the value: a size of 3.0 fails although it is a whole
    // number.
    const Row table[] = {
        {"no files", R"({})", true},
        {"text last_sync_ts", R"({"files":[],"last_sync_ts":"1"})", true},
        {"real last_sync_ts", R"({"files":[],"last_sync_ts":1.5})", true},
        {"number in deleted_ids", R"({"files":[],"deleted_ids":[5]})", true},
        {"entry without id", R"({"files":[{"name":"a"}]})", true},
        {"size as text", R"({"files":[{"id":"00000000000000000001","size":"3"}]})", true},
        {"size as real", R"({"files":[{"id":"00000000000000000001","size":3.0}]})", true},
        {"tag without tag", R"({"files":[],"tags":[{"file_id":"x"}]})", true},
        {"otg value text", R"({"files":[],"otg_last_seen":{"S":"1"}})", true},
        {"nulls are absent",
            R"({"files":[{"id":"00000000000000000001","size":null,"lat":null}],"is_last":null,"deleted_ids":null})",
            false},
        {"supports flag of any type", R"({"files":[],"supports_device_copies":"yes","otg_last_seen":{"S":null}})",
            false},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        bool failed = false;
        try {
            const MergeRequest request = readMergeRequest(nlohmann::json::parse(row.body));
            // Reached by the rows that pass. A null or absent is_last means true, and the text
            // "yes" is accepted for the supports flag without switching it on.
            EXPECT_TRUE(request.isLast);
            EXPECT_FALSE(request.supportsDeviceCopies);
        } catch (const std::runtime_error &) {
            failed = true;
        }
        EXPECT_EQ(failed, row.fails);
    }
    // A malformed id costs its own entry, not the request: "x" and the relative path are counted
    // as invalid and the third entry is kept. Its media_type is text, so it arrives in mediaName.
    const MergeRequest skipped = readMergeRequest(nlohmann::json::parse(
        R"({"files":[{"id":"x"},{"id":"../../../Pictures/best"},{"id":"0123456789abcdef0123","media_type":"video"}]})"));
    EXPECT_EQ(skipped.invalidIds, 2);
    ASSERT_EQ(skipped.files.size(), 1u);
    EXPECT_EQ(skipped.files[0].mediaName, QStringLiteral("video"));
}

namespace {

QString describe(const std::optional<qint64> &v)
{
    // The dash keeps an absent value apart from a 0, which would otherwise look alike in the
    // comparison.
    return v ? QString::number(*v) : QStringLiteral("-");
}

QString describe(const std::optional<double> &v)
{
    // 17 significant digits tell any two different doubles apart, so a coordinate that one reader
    // rounds differently shows up.
    return v ? QString::number(*v, 'g', 17) : QStringLiteral("-");
}

// Everything a merge request holds, as one text.
QString describe(const MergeRequest &r)
{
    // The device id and the is_last flag must stay first: the last check of the streaming test
    // looks for them at the start of the text.
    QStringList out{r.deviceId, QString::number(r.isLast), describe(r.lastSyncTs), r.deletedIds.join(u','),
        QString::number(r.supportsDeviceCopies), r.deletedEverywhereIds.join(u','), r.phoneCopyRemovedIds.join(u','),
        QString::number(r.invalidIds)};
    for (const PhoneIndexEntry &e : r.files)
        out << QStringList{e.id, e.name, describe(e.size), describe(e.createdAt), describe(e.lat), describe(e.lng),
                   describe(e.mediaCode), e.mediaName.value_or(QStringLiteral("-")), e.path, e.folder, e.description,
                   QString::number(e.icloud)}
                   .join(u'|');
    for (const PhoneTagEntry &t : r.tags)
        out << t.fileId + u'#' + t.tag;
    for (const auto &[serial, at] : r.otgLastSeen)
        out << serial + u'@' + QString::number(at);
    return out.join(u'\n');
}

// The whole document read, as the route read bodies before: the request or the error.
QString asTheDocumentReadsIt(const QByteArray &body)
{
    try {
        // With exceptions switched off, broken text comes back as a discarded value and gets a
        // fixed message. Errors about the content are thrown by readMergeRequest and caught below.
        const nlohmann::json value = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
        if (value.is_discarded())
            return QStringLiteral("error: request body is not JSON");
        // Valid JSON that is no object, such as [] or "files", ends here with its own message,
        // before a key is looked up.
        if (!value.is_object())
            return QStringLiteral("error: request body is not a JSON object");
        return describe(readMergeRequest(value));
    } catch (const std::exception &error) {
        return QStringLiteral("error: ") + QString::fromUtf8(error.what());
    }
}

QString asStreamed(const QByteArray &body)
{
    // Success and failure are written in the same form as in asTheDocumentReadsIt, so a plain text
    // comparison also covers the wording of the errors.
    try {
        return describe(decodeMergeRequest(body.constData(), body.constData() + body.size()));
    } catch (const std::exception &error) {
        return QStringLiteral("error: ") + QString::fromUtf8(error.what());
    }
}

} // namespace

// A body read element by element gives the request, or the error, that reading the
// whole document gives: keys given twice, lists that are no lists, elements of every
// kind, unknown and nested keys, cut and broken texts, and a large generated index.
TEST(MergeRequestTest, StreamedReadingEqualsTheDocument)
{
    // The unknown "extra" key holds a "files" list and an "id" of its own. A reader that matched
    // keys without regard to their depth would take these for the real ones.
    const QByteArray one = R"({"id":"00000000000000000001","name":"a.jpg","size":5,"lat":1.5,"lng":-2.25,)"
                           R"("created_at":17,"media_type":1,"path":"/DCIM/a.jpg","folder":"Cam","file_description":"d",)"
                           R"("icloud":true,"extra":{"files":[1,2],"x":[{"id":"y"}]}})";
    // Several bodies differ only in order. With a key given twice, nlohmann::json keeps the last
    // value, so the decoder must too, even when the first was already read or was no list. With
    // two faults in one body, the same one must be reported whichever stands first in the text.
    const char *bodies[] = {
        R"({})",
        R"({"files":[]})",
        R"([])",
        R"("files")",
        R"({"files":{"a":{"id":"00000000000000000001"}}})",
        R"({"files":[],"files":[{"id":"00000000000000000002"}]})",
        R"({"files":[{"id":"00000000000000000002"}],"files":[]})",
        R"({"files":[{"id":"00000000000000000002"}],"files":{"x":1}})",
        R"({"files":{"x":1},"files":[{"id":"00000000000000000002"}]})",
        R"({"files":[1]})",
        R"({"files":[[{"id":"00000000000000000002"}]]})",
        R"({"files":[null]})",
        R"({"files":[{"name":"a"}],"device_id":5})",
        R"({"device_id":5,"files":[{"name":"a"}]})",
        R"({"files":[{"id":"x"},{"id":"00000000000000000003","size":"3"},{"id":"00000000000000000004"}]})",
        R"({"files":[{"id":"00000000000000000003","size":3.0}],"tags":[5]})",
        R"({"files":[],"tags":[{"file_id":"a","tag":"b"},{"file_id":"a"}],"tags":[{"file_id":"c","tag":"d"}]})",
        R"({"files":[],"tags":{"file_id":"a"}})",
        R"({"tags":[{"file_id":"a","tag":"b"}]})",
        R"({"files":[{"id":"00000000000000000001","size":null,"lat":null}],"is_last":null,"deleted_ids":null})",
        R"({"files":[],"supports_device_copies":"yes","otg_last_seen":{"S":null,"T":4,"S":9}})",
        R"({"files":[],"otg_last_seen":{"S":"1"}})",
        R"({"files":[],"last_sync_ts":18446744073709551615})",
        R"({"files":[{"id":"00000000000000000001"}],"deleted_ids":["a","b"],"deleted_everywhere_ids":["c"],)"
        R"("phone_copy_removed_ids":["d"],"is_last":false,"last_sync_ts":12,"device_id":"p"})",
        R"({"files":[{"id":"00000000000000000001"},)",
        R"({"files":[{"id":"00000000000000000001"}]} x)",
        R"({"files":[{"id":"0000000000000000000\u0031","name":"\u00e8\ud83d\ude00"}]})",
        "",
    };
    QList<QByteArray> all;
    for (const char *body : bodies)
        all << QByteArray(body);
    // Two full entries in a row show that the nested lists of the first do not end the outer list
    // early.
    all << R"({"files":[)" + one + "," + one + R"(],"tags":[{"file_id":"00000000000000000001","tag":"t"}]})";
    QByteArray large = R"({"device_id":"phone","files":[)";
    // A third of the entries have coordinates, so absent and present values alternate. Entry 16,
    // for example, gets the id 00000000000000000010, size 496, folder "Album 2" and no
    // coordinates.
    for (int i = 0; i < 3000; ++i) {
        large += (i > 0 ? "," : "") + QByteArray(R"({"id":")") + QByteArray::number(i, 16).rightJustified(20, '0')
            + R"(","name":"IMG_)" + QByteArray::number(i) + R"(.JPG","size":)" + QByteArray::number(i * 31)
            + (i % 3 == 0 ? R"(,"lat":45.123456789,"lng":9.5)" : "") + R"(,"path":"/DCIM/)" + QByteArray::number(i)
            + R"(","folder":"Album )" + QByteArray::number(i % 7) + R"("})";
    }
    large += R"(],"tags":[{"file_id":"00000000000000000001","tag":"mare"}],"is_last":true})";
    all << large;
    for (const QByteArray &body : all) {
        // Cut to 200 bytes, as the generated body would otherwise fill the output of a failure.
        SCOPED_TRACE(body.left(200).toStdString());
        EXPECT_EQ(asStreamed(body), asTheDocumentReadsIt(body));
    }
    // Two equal error texts would also satisfy the loop. This shows that the large body was really
    // read: first its device id, then 1 for is_last.
    EXPECT_TRUE(asStreamed(large).startsWith(QStringLiteral("phone\n1")));
}

// The two reply shapes, and a refused body that changes nothing.
TEST_F(MergeTest, ReplyShapesAndRefusals)
{
    clock.setEpochMs(1'700'000'000'000);
    const KitHttpReply full = merge(Json{{"files", Json::array()}});
    ASSERT_EQ(full.status, 200);
    std::vector<std::string> keys;
    // Json is the ordered variant, which keeps the keys as they stand in the reply. The default
    // nlohmann::json would sort them and the order could not be checked.
    const Json fullJson = replyJson(full);
    for (const auto &[key, value] : fullJson.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string>{"status", "scan_in_progress", "pc_files", "pc_tags", "safe_ids", "otg_last_seen",
            "pending_deletions", "vanished_hashes"}));

    // The clock moves on a second, so the handshake read below can only come from the second
    // merge.
    clock.setEpochMs(1'700'000'001'000);
    // The only entry has a malformed id. It is skipped and logged, but the merge still succeeds
    // and writes the handshake.
    const KitHttpReply partial = merge(Json{{"files", Json::array({entry("x")})}, {"is_last", false}});
    EXPECT_EQ(partial.status, 200);
    EXPECT_EQ(partial.body, R"({"status":"ok"})");
    EXPECT_EQ(handshake(), QStringLiteral("1700000001000"));
    EXPECT_EQ(logWith(QStringLiteral("voci con id non valido")).value(0),
        QStringLiteral("[MERGE] 1 voci con id non valido saltate"));

    // Removes the handshake of the merges above, so that the check after the loop can tell whether
    // a refused body wrote one.
    exec(QStringLiteral("DELETE FROM settings"));
    // The last body has a valid disk time beside its bad entry. The reading fails as a whole
    // before any step runs, so volume 1 must still have no last_seen afterwards.
    const char *refused[] = {R"({"is_last":true})", R"({"files":[],"last_sync_ts":"1"})",
        R"({"files":[],"deleted_ids":[5]})", R"({"files":[{"name":"a.jpg"}],"otg_last_seen":{"AAAA1111":5}})"};
    for (const char *body : refused) {
        SCOPED_TRACE(body);
        const KitHttpReply reply = post(body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(replyJson(reply).contains("error"));
        EXPECT_FALSE(reply.header("Content-Type"));
    }
    EXPECT_EQ(logWith(QStringLiteral("Merge error: ")).size(), 4);
    EXPECT_FALSE(handshake());
    EXPECT_EQ(rows(QStringLiteral("SELECT COALESCE(last_seen, 0) FROM volumes WHERE id = 1")), QStringList{"0"});
}

// The files upsert keeps what the phone leaves empty and follows it in name and kind.
TEST_F(MergeTest, FilesUpsert)
{
    const QString a = fingerprint(1);
    // The columns the phone will leave empty are filled here with distinct values, so whichever
    // one it overwrote would be recognisable.
    exec(QStringLiteral("INSERT INTO files (hash, name, size, created_at, lat, lng, media_type, description) VALUES "
                        "(?, 'old.jpg', 77, 123, 45.5, 9.5, 0, 'kept')"),
        sqlArgs(a));
    addCopy(a, QStringLiteral("AAAA1111"), QStringLiteral("x/old.jpg"), 1);
    clock.setEpochMs(1'750'000'000'000);
    // For the first file the phone sends a size of 0, null for the time and latitude, no longitude
    // and an empty description. The stored 77, 123, 45.5, 9.5 and "kept" must survive, while the
    // name changes and "video" is stored as 1.
    const KitHttpReply reply = merge(Json{{"files",
        Json::array({entry(a,
                         {{"name", "new.jpg"}, {"size", 0}, {"created_at", nullptr}, {"lat", nullptr},
                             {"file_description", ""}, {"media_type", "video"}, {"path", "/DCIM/new.jpg"}}),
            entry(fingerprint(2), {{"name", "IMG_20230514_101500.jpg"}, {"created_at", 5}, {"path", "/DCIM/b.jpg"}}),
            entry(fingerprint(3), {{"name", "chat.jpg"}, {"path", "/Android/media/com.whatsapp/chat.jpg"}})})}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(rows(QStringLiteral("SELECT name, size, created_at, lat, lng, media_type, description FROM files WHERE "
                                  "hash = '%1'")
                       .arg(a)),
        QStringList{"new.jpg|77|123|45.5|9.5|1|kept"});
    // The time written in the file name IMG_20230514_101500, read as local time, is stored in
    // place of the 5 that the phone sent.
    const QDateTime named(QDate(2023, 5, 14), QTime(10, 15));
    EXPECT_EQ(rows(QStringLiteral("SELECT created_at, media_type FROM files WHERE hash = '%1'").arg(fingerprint(2))),
        QStringList{QStringLiteral("%1|4").arg(named.toMSecsSinceEpoch())});
    // A file not yet in the catalogue, which the phone holds in a messaging-app folder, ends up
    // without a row. The same path for a known file is treated differently below.
    EXPECT_EQ(count(QStringLiteral("files WHERE hash = '%1'").arg(fingerprint(3))), 0);
    // The disk copy keeps the path x/old.jpg although the file was renamed in the catalogue: a
    // name change from the phone does not say where the bytes lie on a disk.
    EXPECT_EQ(copiesOf(a), (QStringList{"AAAA1111|x/old.jpg|1", "phone-1|/DCIM/new.jpg|-"}));

    // A messaging-app path of a known file still records the phone's copy.
    addFile(fingerprint(3));
    addCopy(fingerprint(3), QStringLiteral("pc_local"), QStringLiteral("/home/x/chat.jpg"), std::nullopt);
    merge(Json{{"files", Json::array({entry(fingerprint(3), {{"path", "/Android/media/com.whatsapp/chat.jpg"}})})},
        {"is_last", false}});
    EXPECT_EQ(copiesOf(fingerprint(3)).value(1), QStringLiteral("phone-1|/Android/media/com.whatsapp/chat.jpg|-"));
}

// Phone copies follow the phone's moves and the cloud library; tags need a known file.
TEST_F(MergeTest, CopiesAndTags)
{
    const QString a = fingerprint(1);
    addFile(a);
    addCopy(a, QStringLiteral("phone-1"), QStringLiteral("/DCIM/old.jpg"), std::nullopt);
    // The /storage/emulated/0 prefix is dropped before the path is stored, so a place on the phone
    // has one spelling. The new path replaces the old one and does not become a second copy.
    merge(Json{{"files", Json::array({entry(a, {{"path", "/storage/emulated/0/DCIM/new.jpg"}})})}, {"is_last", false}});
    EXPECT_EQ(copiesOf(a), QStringList{"phone-1|/DCIM/new.jpg|-"});

    // The icloud flag turns the phone's copy into one owned by ICLOUD, without adding a row. That
    // owner also gets a readable name in the settings.
    merge(Json{{"files", Json::array({entry(a, {{"path", "/DCIM/new.jpg"}, {"icloud", true}})})},
        {"tags",
            Json::array({Json{{"file_id", a.toStdString()}, {"tag", "mare"}},
                Json{{"file_id", fingerprint(9).toStdString()}, {"tag", "mare"}}})},
        {"is_last", false}});
    EXPECT_EQ(copiesOf(a), QStringList{"ICLOUD|/DCIM/new.jpg|-"});
    EXPECT_EQ(
        runTask(settingsGet(*db, settingsKey::deviceName, QStringLiteral("ICLOUD"))), QStringLiteral("iCloud Foto"));
    // Two tags arrive and one is stored, since fingerprint(9) belongs to no file. The dictionary
    // nevertheless counts both uses, hence "mare|2".
    EXPECT_EQ(count(QStringLiteral("tags")), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT tag, use_count FROM tag_dictionary")), QStringList{"mare|2"});
}

// Steps before the transaction and the phone's deletions reach only the asking phone's copies.
TEST_F(MergeTest, DiskTimesAndDeletions)
{
    // A disk time only moves forward. From 1000, the phone's 500 is ignored and its later 2000 is
    // taken, while a 0 for the second volume leaves that one at 0.
    exec(QStringLiteral("UPDATE volumes SET last_seen = 1000 WHERE id = 1"));
    merge(Json{
        {"files", Json::array()}, {"is_last", false}, {"otg_last_seen", Json{{"AAAA1111", 500}, {"BBBB2222", 0}}}});
    EXPECT_EQ(
        rows(QStringLiteral("SELECT COALESCE(last_seen, 0) FROM volumes ORDER BY id")), (QStringList{"1000", "0"}));
    merge(Json{{"files", Json::array()}, {"is_last", false}, {"otg_last_seen", Json{{"AAAA1111", 2000}}}});
    EXPECT_EQ(rows(QStringLiteral("SELECT last_seen FROM volumes WHERE id = 1")), QStringList{"2000"});

    const QString a = fingerprint(1);
    addFile(a);
    // The three copies differ in owner or in volume. A removal must match the asking phone's id
    // and also the absence of a volume, or it would take one of the other two.
    addCopy(a, QStringLiteral("phone-1"), QStringLiteral("/DCIM/a.jpg"), std::nullopt);
    addCopy(a, QStringLiteral("phone-2"), QStringLiteral("/DCIM/a.jpg"), std::nullopt);
    addCopy(a, QStringLiteral("phone-1"), QStringLiteral("a.jpg"), 1);
    // The body names another phone: the verified one is meant.
    merge(Json{{"files", Json::array()}, {"is_last", false}, {"device_id", "phone-2"},
        {"phone_copy_removed_ids", Json::array({a.toStdString()})}});
    EXPECT_EQ(copiesOf(a), (QStringList{"phone-2|/DCIM/a.jpg|-", "phone-1|a.jpg|1"}));
    EXPECT_EQ(logWith(QStringLiteral("device_id del corpo")).value(0),
        QStringLiteral("[MERGE] device_id del corpo ignorato: phone-2"));

    // Makes 1,001 files, numbered 100 to 1100, in one statement, so the request below carries more
    // than a thousand ids. The numbers must match the loop that builds the deleted list.
    exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                        "INSERT INTO files (hash, name, size) SELECT printf('%020x', i), 'p.jpg', 1 FROM n"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone-1', '/p/' || id, 1 "
                        "FROM files WHERE name = 'p.jpg'"));
    Json deleted = Json::array();
    for (int i = 100; i < 1101; ++i)
        deleted.push_back(fingerprint(i).toStdString());
    deleted.push_back(a.toStdString());
    const KitHttpReply reply = merge(Json{{"files", Json::array()}, {"deleted_ids", deleted}});
    ASSERT_EQ(reply.status, 200);
    // The generated files had no copy but the phone's, so they go with it. File a was in the list
    // too and stays, because other copies of it remain.
    EXPECT_EQ(count(QStringLiteral("files")), 1);
    // Volume 1's copy owned by the phone's id stays.
    EXPECT_EQ(copiesOf(a), (QStringList{"phone-2|/DCIM/a.jpg|-", "phone-1|a.jpg|1"}));
    // Files that go at the phone's own request are not recorded as vanished, unlike those the
    // messaging-app purge removes.
    EXPECT_EQ(count(QStringLiteral("vanished_file_hashes")), 0);
}

// Delete everywhere moves only verified copies to the Trash and keeps the request.
TEST_F(MergeTest, DeleteEverywhere)
{
    clock.setEpochMs(1'760'000'000'000);
    const QString onA = addArchiveFile(QStringLiteral("Foto/a.jpg"), QByteArray(300, 'a'));
    // No file is created for this copy on the second volume. The attempt on it fails and is
    // logged, and the rest of the request must go on.
    addCopy(onA, QStringLiteral("BBBB2222"), QStringLiteral("Foto/a.jpg"), 2);
    addCopy(onA, QStringLiteral("phone-1"), QStringLiteral("/DCIM/a.jpg"), std::nullopt);
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) SELECT id, 't' FROM files WHERE hash = ?"), sqlArgs(onA));
    // An empty file at the thumbnail's path is enough, as the test only asks whether the deletion
    // removes it.
    const QString thumbnail = runTask(controller->map().thumbnails().thumbnailPathFor(onA));
    QFile(thumbnail).open(QIODevice::WriteOnly);
    const QString changed = addArchiveFile(QStringLiteral("Foto/b.jpg"), QByteArray(300, 'b'));
    // The new content has the same length as the old, 300 bytes, so a comparison of sizes would
    // notice nothing. Only reading the bytes shows that this is no longer the catalogued file.
    QFile b(archive + QStringLiteral("/Foto/b.jpg"));
    b.open(QIODevice::WriteOnly);
    b.write(QByteArray(300, 'c'));
    b.close();
    // The last id of the request is written like a relative path to this picture, so code that
    // built a path from an unchecked id could reach it.
    const QString best = home.writeFile(QStringLiteral("Pictures/best.jpg"), "mine");
    const QString unknown = fingerprint(77);

    const KitHttpReply reply = merge(Json{{"files", Json::array()}, {"is_last", false},
        {"deleted_everywhere_ids",
            Json::array({onA.toStdString(), changed.toStdString(), unknown.toStdString(), "../../../Pictures/best"})}});
    ASSERT_EQ(reply.status, 200);
    const QString trashed = home.path() + QStringLiteral("/.local/share/Trash/files/a.jpg");
    EXPECT_TRUE(QFileInfo::exists(trashed));
    EXPECT_FALSE(QFileInfo::exists(archive + QStringLiteral("/Foto/a.jpg")));
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/Foto/b.jpg")));
    EXPECT_TRUE(QFileInfo::exists(best));
    EXPECT_FALSE(QFileInfo::exists(thumbnail));
    // One row, because one file was really moved to the Trash. It is not yet acknowledged, and a
    // trash notice is expected at the end of the test.
    EXPECT_EQ(rows(QStringLiteral("SELECT hash, name, device_id, trashed_at, acknowledged FROM trash_log")),
        QStringList{onA + QStringLiteral("|a.jpg|phone-1|1760000000000|0")});
    // All four ids are kept as requests, including the unknown one, the malformed one and the one
    // whose file was not deleted.
    EXPECT_EQ(count(QStringLiteral("pending_deletions")), 4);
    // The changed file also leaves the catalogue, although b.jpg itself stays on the disk.
    EXPECT_EQ(count(QStringLiteral("files")), 0);
    EXPECT_EQ(count(QStringLiteral("copies")), 0);
    EXPECT_EQ(count(QStringLiteral("tags")), 0);
    const QStringList lines = logWith(QStringLiteral("[DELETE-EVERYWHERE]"));
    // The order of the lines follows the request: its size, then for a file the copies found and
    // what became of them. Of the two copies of a.jpg, one is trashed and the other fails. Hashes
    // are logged by their first eight digits.
    EXPECT_EQ(lines.value(0), QStringLiteral("[DELETE-EVERYWHERE] richiesti 4 hash dal telefono phone-1"));
    EXPECT_EQ(lines.value(1), QStringLiteral("[DELETE-EVERYWHERE] hash=%1 copie_trovate=2").arg(onA.left(8)));
    EXPECT_EQ(lines.value(2), QStringLiteral("[DELETE-EVERYWHERE] cestinato: %1/Foto/a.jpg (a.jpg)").arg(archive));
    EXPECT_TRUE(lines.value(3).startsWith(QStringLiteral("[DELETE-EVERYWHERE] fallito: ")));
    EXPECT_TRUE(lines.value(5).startsWith(QStringLiteral("[DELETE-EVERYWHERE] fallito: ")));
    EXPECT_EQ(logWith(QStringLiteral("[DELETE] non eliminato (contenuto diverso)")).size(), 1);
    EXPECT_TRUE(controller->safety().trashNoticeText().has_value());
}

// The messaging-app purge runs only while scans leave those folders out.
TEST_F(MergeTest, MessagingAppPurgeFollowsThePreference)
{
    // The order of the turns matters. vanished_file_hashes is not emptied between them, so the
    // turn that expects 0 there must come before the one that adds a row.
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        addFile(fingerprint(1));
        addCopy(fingerprint(1), QStringLiteral("AAAA1111"), QStringLiteral("Media/WhatsApp/Images/a.jpg"), 1);
        controller->volumes().setSkipWhatsApp(skip);
        // The body lists no files, so whatever disappears was removed by the merge's own purge and
        // not at the phone's request.
        ASSERT_EQ(merge(Json{{"files", Json::array()}}).status, 200);
        EXPECT_EQ(count(QStringLiteral("files")), skip ? 0 : 1);
        EXPECT_EQ(count(QStringLiteral("vanished_file_hashes")), skip ? 1 : 0);
    }
}

// A failing statement inside the transaction leaves nothing of it, moves no file,
// writes no handshake; the steps before it stay.
TEST_F(MergeTest, RollbackKeepsTheEarlierSteps)
{
    const QString a = addArchiveFile(QStringLiteral("Other/a.jpg"), QByteArray(200, 'a'));
    // The trigger counts the tags already stored: t1 and t2 go in, then t3 finds two and aborts,
    // when the transaction already has rows to undo. A TEMP trigger exists only for the connection
    // that created it, so the merge must write through that same connection.
    exec(QStringLiteral("CREATE TEMP TRIGGER third_tag BEFORE INSERT ON tags WHEN (SELECT COUNT(*) FROM tags) >= 2 "
                        "BEGIN SELECT RAISE(ABORT, 'third tag'); END"));
    Json tags = Json::array();
    for (const char *tag : {"t1", "t2", "t3"})
        tags.push_back(Json{{"file_id", a.toStdString()}, {"tag", tag}});
    const KitHttpReply reply = merge(
        Json{{"files", Json::array({entry(a, {{"name", "a.jpg"}, {"folder", "Holidays"}, {"path", "/DCIM/a.jpg"}})})},
            {"tags", tags}, {"otg_last_seen", Json{{"AAAA1111", 9}}}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(count(QStringLiteral("tags")), 0);
    // The phone's new copy at /DCIM/a.jpg is missing as well, so the rollback covers the copies
    // and not just the tags.
    EXPECT_EQ(copiesOf(a), QStringList{"AAAA1111|Other/a.jpg|1"});
    // The entry asks for the album Holidays. The file still lies in Other because albums are
    // aligned after the commit, which was not reached.
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/Other/a.jpg")));
    EXPECT_FALSE(handshake());
    EXPECT_EQ(rows(QStringLiteral("SELECT last_seen FROM volumes WHERE id = 1")), QStringList{"9"});
}

// Album alignment after the commit: the verified copy moves onto a free name.
TEST_F(MergeTest, AlbumMoves)
{
    const QString a = addArchiveFile(QStringLiteral("Other/a.jpg"), QByteArray(200, 'a'));
    QDir().mkpath(archive + QStringLiteral("/Holidays"));
    // An empty file that the catalogue does not know already has the wanted name. The moved file
    // must take "a (2).jpg", since writing over this one would destroy it.
    QFile(archive + QStringLiteral("/Holidays/a.jpg")).open(QIODevice::WriteOnly);
    const QString c = addArchiveFile(QStringLiteral("Other/c.jpg"), QByteArray(200, 'c'));
    const QString d = addArchiveFile(QStringLiteral("Other/d.jpg"), QByteArray(200, 'd'));
    // These bytes no longer match the catalogued content, so d.jpg has to stay in Other although
    // the phone puts it in Holidays.
    QFile changed(archive + QStringLiteral("/Other/d.jpg"));
    changed.open(QIODevice::WriteOnly);
    changed.write("other bytes");
    changed.close();
    // Already in the right album: it must be left as it is and not get a "(2)" name because of
    // itself.
    const QString e = addArchiveFile(QStringLiteral("Holidays/e.jpg"), QByteArray(200, 'e'));
    // Noon in June is far from both ends of the year, so the year folder is 2021 whatever the time
    // zone.
    const qint64 in2021 = QDateTime(QDate(2021, 6, 1), QTime(12, 0)).toMSecsSinceEpoch();

    const KitHttpReply reply = merge(
        Json{{"files",
                 Json::array({entry(a, {{"name", "a.jpg"}, {"folder", "Holidays"}}),
                     entry(c, {{"name", "c.jpg"}, {"folder", "Camera"}, {"created_at", in2021}, {"media_type", 0}}),
                     entry(d, {{"name", "d.jpg"}, {"folder", "Holidays"}}),
                     entry(e, {{"name", "e.jpg"}, {"folder", "Holidays"}})})},
            {"is_last", false}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/Holidays/a (2).jpg")));
    EXPECT_EQ(copiesOf(a), QStringList{"AAAA1111|Holidays/a (2).jpg|1"});
    // The Camera album is not a folder at the root of the archive. It becomes DCIM/Camera with the
    // year of created_at below it, here DCIM/Camera/2021.
    EXPECT_EQ(copiesOf(c), QStringList{"AAAA1111|DCIM/Camera/2021/c.jpg|1"});
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/DCIM/Camera/2021/c.jpg")));
    EXPECT_EQ(copiesOf(d), QStringList{"AAAA1111|Other/d.jpg|1"});
    EXPECT_EQ(copiesOf(e), QStringList{"AAAA1111|Holidays/e.jpg|1"});
    EXPECT_EQ(logWith(QStringLiteral("[MERGE][move]")).value(0),
        QStringLiteral("[MERGE][move] a.jpg: \"%1/Other/a.jpg\" -> \"%1/Holidays/a (2).jpg\" (album telefono -> "
                       "\"Holidays\")")
            .arg(archive));
    const QStringList lines = logMessages();
    EXPECT_LT(lines.indexOf(logWith(QStringLiteral("[MERGE][move]")).value(0)),
        lines.indexOf(logWith(QStringLiteral("Allineamento db")).value(0)));

    // A failed row update puts the file back.
    const QString f = addArchiveFile(QStringLiteral("Other/f.jpg"), QByteArray(200, 'f'));
    // From here on a copy's path cannot be changed. The file is moved before its row is updated,
    // so without a move back the catalogue would point to a place where the file no longer is.
    exec(QStringLiteral("CREATE TEMP TRIGGER no_update BEFORE UPDATE OF path ON copies BEGIN SELECT RAISE(ABORT, "
                        "'no update'); END"));
    merge(Json{{"files", Json::array({entry(f, {{"name", "f.jpg"}, {"folder", "Holidays"}})})}, {"is_last", false}});
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/Other/f.jpg")));
    EXPECT_FALSE(QFileInfo::exists(archive + QStringLiteral("/Holidays/f.jpg")));
    EXPECT_EQ(logWith(QStringLiteral("errore spostamento per hash=") + f.left(8)).size(), 1);
}

// An unplugged volume or another disk at its root is left alone.
TEST_F(MergeTest, AlbumMovesNeedTheVolumesOwnDisk)
{
    const QString a = addArchiveFile(QStringLiteral("Other/a.jpg"), QByteArray(200, 'a'));
    addCopy(a, QStringLiteral("BBBB2222"), QStringLiteral("Other/a.jpg"), 2);
    // The catalogue now expects another serial number at this root, as if a different disk were
    // mounted there. The copy row still shows AAAA1111, because it holds its own device id.
    exec(QStringLiteral("UPDATE volumes SET serial_number = 'ZZZZ' WHERE id = 1"));
    merge(Json{{"files", Json::array({entry(a, {{"name", "a.jpg"}, {"folder", "Holidays"}})})}, {"is_last", false}});
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/Other/a.jpg")));
    EXPECT_EQ(copiesOf(a), (QStringList{"AAAA1111|Other/a.jpg|1", "BBBB2222|Other/a.jpg|2"}));
}

// The reply lists the computer's files and copies as the phone reads them.
TEST_F(MergeTest, ReplyContents)
{
    // Switches off the messaging-app purge, so the chat file stays in the catalogue. The count of
    // two files below then shows that the reply itself leaves it out.
    controller->volumes().setSkipWhatsApp(false);
    const QString phoneOnly = fingerprint(1);
    addFile(phoneOnly, QStringLiteral("p.jpg"));
    addCopy(phoneOnly, QStringLiteral("phone-1"), QStringLiteral("/DCIM/p.jpg"), std::nullopt);
    const QString local = fingerprint(2);
    addFile(local, QStringLiteral("l.jpg"));
    addCopy(local, QStringLiteral("AAAA1111"), QStringLiteral("Old/l.jpg"), 1);
    addCopy(local, QStringLiteral("AAAA1111"), QStringLiteral("Foto/l.jpg"), 1, 2);
    addCopy(local, QStringLiteral("ICLOUD"), QStringLiteral("/x/l.jpg"), std::nullopt);
    addCopy(local, QStringLiteral("phone-2"), QStringLiteral("/y/l.jpg"), std::nullopt);
    addCopy(local, QStringLiteral("phone-3"), QStringLiteral("/z/l.jpg"), std::nullopt);
    addCopy(local, QStringLiteral("phone-1"), QStringLiteral("/DCIM/l.jpg"), std::nullopt);
    runTask(settingsSet(*db, settingsKey::deviceName, QStringLiteral("Tablet"), QStringLiteral("phone-2")));
    const QString chat = fingerprint(3);
    addFile(chat);
    addCopy(chat, QStringLiteral("AAAA1111"), QStringLiteral("x/whatsapp/c.jpg"), 1);
    // A tag without a file has no hash to be sent under, so pc_tags must pass over it.
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (9999, 'orphan')"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) SELECT id, 'mare' FROM files WHERE hash = ?"), sqlArgs(local));

    // A hash that is not in the list gives a null value, which makes the comparisons on its fields
    // fail.
    const auto fileOf = [](const Json &reply, const QString &hash) {
        for (const Json &file : reply["pc_files"]) {
            if (file["id"] == hash.toStdString())
                return file;
        }
        return Json();
    };
    const Json plain = replyJson(merge(Json{{"files", Json::array()}, {"is_last", true}}));
    EXPECT_EQ(plain["pc_files"].size(), 2u);
    // The computer has no copy of its own of this file. The phone is told so by an empty path and
    // "missing", and does not get its own path back.
    EXPECT_EQ(fileOf(plain, phoneOnly)["path"], "");
    EXPECT_EQ(fileOf(plain, phoneOnly)["status"], "missing");
    EXPECT_EQ(fileOf(plain, local)["path"], "Foto/l.jpg");
    EXPECT_EQ(fileOf(plain, local)["folder"], "Foto");
    EXPECT_EQ(fileOf(plain, local)["status"], "local");
    // A phone that does not declare support for device copies sees just the two copies on volume
    // 1. Those of iCloud and the other phones are held back.
    EXPECT_EQ(fileOf(plain, local)["file_copies"].size(), 2u);
    EXPECT_FALSE(plain.contains("device_copies"));
    EXPECT_EQ(plain["pc_tags"], Json::array({Json{{"file_id", local.toStdString()}, {"tag", "mare"}}}));
    EXPECT_EQ(plain["otg_last_seen"], (Json{{"AAAA1111", 0}, {"BBBB2222", 0}}));
    std::vector<std::string> keys;
    const Json localFile = fileOf(plain, local);
    for (const auto &[key, value] : localFile.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string>{"id", "name", "lat", "lng", "media_type", "created_at", "size", "file_description",
            "path", "folder", "status", "copies", "file_copies"}));

    const Json devices = replyJson(merge(Json{{"files", Json::array()}, {"supports_device_copies", true}}));
    EXPECT_EQ(devices["device_copies"], true);
    const Json copies = fileOf(devices, local)["file_copies"];
    // Two copies on volume 1, one in iCloud and one on each of two other phones make five. The
    // asking phone's own copy is not among them.
    ASSERT_EQ(copies.size(), 5u);
    // There is no disk behind a device copy, so the volume id is null and the serial number is
    // made from "DEV-" and the device id.
    EXPECT_EQ(copies[2],
        (Json{{"volume_id", nullptr}, {"volume_label", "iCloud Foto"}, {"serial_number", "DEV-ICLOUD"},
            {"device_id", "ICLOUD"}, {"path", "/x/l.jpg"}, {"status", "local"}, {"is_device", true}}));
    // phone-2 was given a name in the settings above. phone-3 has none, so its id serves as the
    // label.
    EXPECT_EQ(copies[3]["volume_label"], "Tablet");
    EXPECT_EQ(copies[4]["volume_label"], "phone-3");
    // Two merges with a full reply ran in this test, so each step line must appear twice.
    for (const char *step : {"step1", "step2", "step3", "step4", "step5", "step6", "step7"})
        EXPECT_EQ(logWith(QStringLiteral("[MERGE] ") + QLatin1String(step)).size(), 2) << step;
    // The 3 is made up of the two copies of l.jpg and the chat file's copy: the count is taken
    // from the catalogue and includes what the reply leaves out.
    EXPECT_EQ(logWith(QStringLiteral("[MERGE] copie per volume/dispositivo: V1 [sn:AAAA1111]=3")).size(), 2);
}

// A last reply written whole refreshes the screen and records when the pending list went out.
TEST_F(MergeTest, AfterTheLastReply)
{
    clock.setEpochMs(1'770'000'000'000);
    EXPECT_EQ(runTask(phone().pendingListSentAt()).value(QStringLiteral("phone-1")), std::nullopt);
    merge(Json{{"files", Json::array()}, {"is_last", false}});
    // The condition is never true, so this just keeps the event loop running for its limit of 100.
    // Work that wrongly followed a partial reply gets the time to show itself before the checks.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(runTask(phone().pendingListSentAt()).value(QStringLiteral("phone-1")), std::nullopt);
    EXPECT_FALSE(phone().phoneRequestTimerActive());

    merge(Json{{"files", Json::array()}});
    // This work follows the writing of the reply, so it may not be done when merge() returns. The
    // test has to wait for it.
    ASSERT_TRUE(spinUntil(
        [&] { return runTask(phone().pendingListSentAt()).value(QStringLiteral("phone-1")) == 1'770'000'000'000; }));
    ASSERT_TRUE(spinUntil([&] { return videoReads == 1 && pinRefreshes >= 1 && phone().phoneRequestTimerActive(); }));
    // The test's own clock drives the timer: after 14,999 ms it still runs, and one more
    // millisecond completes the 15 seconds and ends it.
    clock.advance(14'999);
    EXPECT_TRUE(phone().phoneRequestTimerActive());
    clock.advance(1);
    EXPECT_FALSE(phone().phoneRequestTimerActive());
}
