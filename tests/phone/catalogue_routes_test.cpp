/*
 * Drives the phone's catalogue routes over real HTTPS and compares status, header and body text
 * with exact expectations. The fixture builds the phone part around a fresh catalogue, starts its
 * listeners and issues a device token; every request then carries that token through call(). Tests
 * fill the catalogue with SQL first, send requests, and afterwards read back log lines, rows,
 * files or the fakes they share with the part. Bodies are compared as whole strings, so key order
 * and the shape of error replies are part of what is checked.
 */
#include <QDir>

#include <atomic>
#include <cerrno>

#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "kit/fake_interface_lister.h"
#include "kit/manual_clock.h"
#include "phone/catalogue_routes.h"
#include "phone/request_gate.h"
#include "phone_fixture.h"
#include "platform/secret_store.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;
using Headers = QList<QPair<QByteArray, QByteArray>>;

// A credential store that keeps what it gets, or answers as if none were running.
class FakeSecretStore final : public SecretStore {
public:
    // Tests set this to false to push keys down the file path instead of the credential store.
    bool answering = true;
    QList<SecretItem> items;
    // Follows the convention that an empty optional means success and a text is the error, so a
    // refused item is not kept in items.
    std::optional<QString> store(const SecretItem &item) override
    {
        if (!answering)
            return QStringLiteral("no session bus");
        items.append(item);
        return std::nullopt;
    }
};

// Holds the running part and the fakes behind it. The fakes are shared pointers, so a test can
// change their answers after the listeners have started.
class CatalogueRoutesTest : public PhoneTest {
protected:
    // The order matters: the catalogue has to be in phoneHost before the SQL runs, and the fakes
    // are handed over before the listeners accept a request. The two seeded volumes are the ones
    // the copies refer to: 1 is an ordinary disk, 2 is marked as backup with a NULL last_seen.
    void SetUp() override
    {
        PhoneTest::SetUp();
        phoneHost.catalogue = std::make_shared<CatalogueDatabase>();
        part = makePart();
        part->setInterfaceLister(interfaces);
        part->setSecretStore(secrets);
        runTask(part->startListeners());
        token = part->issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
        exec("INSERT INTO volumes (id, label, alias, type, root_path, is_backup, last_seen) VALUES "
             "(1, 'Local', NULL, 1, '/media/u/Local', 0, 1000), (2, 'Backup', 'B', 2, '/media/u/Backup', 1, NULL)");
    }
    // The part goes first so that no route can still be using the catalogue when it closes. One
    // test closes the catalogue itself, so the close here may be the second one.
    void TearDown() override
    {
        part.reset();
        runTask(closeCatalogueDatabase(*phoneHost.catalogue));
        PhoneTest::TearDown();
    }

    // Runs the statement to completion before returning, so a request sent next sees its effect.
    void exec(const QString &sql, SqlArgs args = {})
    {
        runTask(executeSql(*phoneHost.catalogue, sql, std::move(args)));
    }
    void exec(const char *sql, SqlArgs args = {}) { exec(QString::fromUtf8(sql), std::move(args)); }
    // The statement must name its result column n, as in "SELECT COUNT(*) AS n".
    qint64 count(const char *sql)
    {
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*phoneHost.catalogue, QString::fromUtf8(sql)))), u"n");
    }

    // A file with copies given as (device, path, status, volume).
    struct Copy {
        const char *device;
        const char *path;
        // As the tests below use it, 0 and 1 mark a present copy and 2 one that is gone.
        int status;
        // Left empty for copies on a phone or in the cloud library, which gives the row a NULL
        // volume_id.
        std::optional<qint64> volume;
    };
    // Inserts the file first because its copies need its id. An empty list of copies is allowed
    // and leaves a file with none.
    qint64 addFile(const char *hash, const char *name, qint64 size, int mediaType, const std::vector<Copy> &copies)
    {
        exec("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, ?, ?)",
            sqlArgs(QString::fromUtf8(hash), QString::fromUtf8(name), size, mediaType));
        // The new id is found again through the hash, so each hash may be used once per test.
        const qint64 id = readColumn<qint64>(runTask(firstRowOf(customSelect(*phoneHost.catalogue,
                                                 QStringLiteral("SELECT id AS n FROM files WHERE hash = ?"),
                                                 {SqlVariable::withString(QString::fromUtf8(hash))}))),
            u"n");
        for (const Copy &copy : copies) {
            exec("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)",
                sqlArgs(id, QString::fromUtf8(copy.device), QString::fromUtf8(copy.path), copy.status, copy.volume));
        }
        return id;
    }

    // The id has to be the one the token was issued for in SetUp; the routes then treat phone-1 as
    // the verified phone.
    Headers credentials() const { return {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, token.toLatin1()}}; }

    // Sends one authenticated request to the HTTPS port. When no reply arrives a default one is
    // returned, so the caller's own expectations report the failure instead of a crash on an empty
    // optional.
    KitHttpReply call(const QByteArray &method, const QByteArray &target, const QByteArray &body = {})
    {
        const QByteArray request = KitConnection::request(method, target, credentials(), body);
        return exchangeBesideLoop(part->server().httpsPort(), KitTls::Any, request).value_or(KitHttpReply());
    }
    KitHttpReply post(const QByteArray &target, const Json &body)
    {
        return call("POST", target, QByteArray::fromStdString(body.dump()));
    }
    // Parsing is set not to throw: a body that is not JSON yields a discarded value.
    static Json json(const KitHttpReply &reply) { return Json::parse(reply.body.toStdString(), nullptr, false); }

    // ordered_json keeps keys in the order they were parsed, so the resulting array shows the
    // order on the wire and can be compared directly.
    static Json keysOf(const Json &object)
    {
        Json keys = Json::array();
        for (const auto &item : object.items())
            keys.push_back(item.key());
        return keys;
    }

    // Lets a test pass a ten-minute timeout or fix a timestamp without waiting for real time.
    ManualClock clock;
    std::unique_ptr<PhonePart> part;
    QString token;
    std::shared_ptr<FakeInterfaceLister> interfaces = std::make_shared<FakeInterfaceLister>();
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
};

} // namespace

// /needed: a file is needed unless a present copy with a path lies elsewhere than on
// the asking phone or in the cloud library.
TEST_F(CatalogueRoutesTest, NeededAsksForCopiesElsewhere)
{
    // "mine" is present twice, but on the asking phone and in the cloud library, so neither copy
    // counts and the file is still needed.
    addFile("mine", "a", 1, 0, {{"phone-1", "DCIM/a", 1, {}}, {"ICLOUD", "x", 1, {}}});
    // Both copies have status 2, so being on the PC and on another device does not help this file.
    addFile("gone", "b", 1, 0, {{"pc_local", "/p/b", 2, 1}, {"other", "c", 2, {}}});
    addFile("kept", "c", 1, 0, {{"pc_local", "c", 1, 1}});
    // Present on the PC but with an empty path, which does not count as a copy.
    addFile("nopath", "d", 1, 0, {{"pc_local", "", 1, 1}});
    // "new" has no row in the catalogue at all and must be asked for too.
    const Json files
        = Json::array({{{"id", "mine"}}, {{"id", "gone"}}, {{"id", "kept"}}, {{"id", "new"}}, {{"id", "nopath"}}});

    const KitHttpReply asked = post("/needed", Json{{"files", files}, {"device_id", "phone-1"}});
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.header("Content-Type"), "application/json");
    // The answer keeps the order of the request: five ids go in, "kept" drops out, and the other
    // four stay in sequence.
    EXPECT_EQ(asked.body, R"({"needed":["mine","gone","new","nopath"]})");
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("HTTP /needed: ")),
        QStringList{QStringLiteral("HTTP /needed: 4 file nuovi su 5")});

    // Without an asking phone the phone's own copy counts as one elsewhere.
    EXPECT_EQ(post("needed", Json{{"files", files}}).body, R"({"needed":["gone","new","nopath"]})");

    // A request without a JSON body fails with 500 but still has the usual shape with an empty
    // list. The error reply carries no Content-Type.
    const KitHttpReply withoutBody = call("GET", "/needed");
    EXPECT_EQ(withoutBody.status, 500);
    EXPECT_EQ(withoutBody.body, R"({"needed":[]})");
    EXPECT_FALSE(withoutBody.header("Content-Type"));
    // An id must be a text; a number fails the whole request rather than being skipped.
    EXPECT_EQ(post("/needed", Json{{"files", Json::array({{{"id", 5}}})}}).status, 500);
}

// A non-empty answer starts the transfer tracking: counters, one redraw, 600 s; an
// empty one leaves it alone, and without the home screen nothing is tracked.
TEST_F(CatalogueRoutesTest, NeededTracksTheTransfer)
{
    // An empty list of files leads to an empty answer, so neither the timer nor the expected count
    // may move.
    EXPECT_EQ(post("/needed", Json{{"files", Json::array()}}).body, R"({"needed":[]})");
    EXPECT_FALSE(part->phoneSessionTimerActive());
    EXPECT_EQ(part->phoneExpectedCount(), 0);

    // The difference is measured from here because the earlier request has already raised the
    // counter.
    const int before = phoneHost.changes;
    post("/needed", Json{{"files", Json::array({{{"id", "x"}}, {{"id", "y"}}})}});
    EXPECT_EQ(part->phoneReceivedCount(), 0);
    EXPECT_EQ(part->phoneExpectedCount(), 2);
    // The request itself notes phone activity: one change of its own.
    EXPECT_EQ(phoneHost.changes - before, 2);
    EXPECT_TRUE(part->phoneSessionTimerActive());
    const int tracked = phoneHost.changes;
    // Stops one millisecond short of 600 s to pin the exact limit: nothing may change at 599,999
    // ms, and the next millisecond ends the session with one more redraw.
    clock.advance(600'000 - 1);
    EXPECT_EQ(phoneHost.changes, tracked);
    clock.advance(1);
    EXPECT_EQ(phoneHost.changes, tracked + 1);
    EXPECT_FALSE(part->phoneSessionTimerActive());

    phoneHost.home = false;
    post("/needed", Json{{"files", Json::array({{{"id", "z"}}})}});
    // Still 2 from the earlier request. With tracking on, the single new file would have made it
    // 1.
    EXPECT_EQ(part->phoneExpectedCount(), 2);
    EXPECT_FALSE(part->phoneSessionTimerActive());
}

// /known_by_meta matches by lower-cased name and exact size, batch by batch.
TEST_F(CatalogueRoutesTest, KnownByMetaMatchesNameAndSize)
{
    // Three candidates: one on the PC, one whose only copy is on the asking phone, and one of size
    // 0 to catch a missing size being read as zero.
    addFile("h-img", "img.jpg", 3, 0, {{"pc_local", "img.jpg", 1, 1}});
    addFile("h-own", "own.jpg", 4, 0, {{"phone-1", "own.jpg", 1, {}}});
    addFile("h-zero", "zero.jpg", 0, 0, {{"pc_local", "zero.jpg", 1, 1}});
    // Only k1 can match: IMG.JPG is lowered to img.jpg and has size 3. k2 has the right name but
    // the wrong size, k3 exists only on the asking phone, and k4 gives no size, which must not
    // match the stored 0.
    const KitHttpReply reply = post("/known_by_meta",
        Json{{"device_id", "phone-1"},
            {"files",
                Json::array({{{"name", "IMG.JPG"}, {"size", 3}, {"key", "k1"}},
                    {{"name", "img.jpg"}, {"size", 4}, {"key", "k2"}},
                    {{"name", "own.jpg"}, {"size", 4}, {"key", "k3"}}, {{"name", "zero.jpg"}, {"key", "k4"}}})}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"known":{"k1":"h-img"}})");
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("HTTP /known_by_meta: ")),
        QStringList{QStringLiteral("HTTP /known_by_meta: 1 già sul PC su 4")});

    // The first entry has the right value but as a floating-point 3.0, which is not accepted as a
    // whole number. The second matches h-img but has no key to file the answer under. Both fail
    // the request as a whole.
    const struct {
        const char *name;
        Json entry;
    } failing[] = {
        {"size not whole", {{"name", "img.jpg"}, {"size", 3.0}, {"key", "k"}}},
        {"matched without key", {{"name", "img.jpg"}, {"size", 3}}},
    };
    for (const auto &row : failing) {
        SCOPED_TRACE(row.name);
        const KitHttpReply failed = post("/known_by_meta", Json{{"files", Json::array({row.entry})}});
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, R"({"known":{}})");
    }

    // 401 entries: the last one, alone in its batch, still matches.
    Json many = Json::array();
    // The fillers have names and sizes found nowhere in the catalogue, so the answer can only come
    // from the entry added after them.
    for (int i = 0; i < 400; ++i)
        many.push_back({{"name", "x" + std::to_string(i)}, {"size", 1000 + i}, {"key", "n" + std::to_string(i)}});
    many.push_back({{"name", "img.jpg"}, {"size", 3}, {"key", "last"}});
    EXPECT_EQ(post("/known_by_meta", Json{{"files", many}}).body, R"({"known":{"last":"h-img"}})");
}

// /volumes: every row in table order with its keys in order, mounted ones connected,
// and the Tailscale address when there is one.
TEST_F(CatalogueRoutesTest, VolumesListEveryRow)
{
    // A volume counts as connected when the host knows a mounted root for its id; volume 1 gets
    // none and stays disconnected.
    phoneHost.roots.insert(2, QStringLiteral("/media/u/Backup"));
    // An ordinary network address must not be reported, so tailscale_ip stays empty here.
    interfaces->add(QStringLiteral("eth0"), {QStringLiteral("192.168.1.5")});
    const KitHttpReply first = call("GET", "/volumes");
    EXPECT_EQ(first.status, 200);
    const Json body = json(first);
    EXPECT_EQ(body["tailscale_ip"], "");
    ASSERT_EQ(body["volumes"].size(), 2u);
    EXPECT_EQ(keysOf(body["volumes"][0]),
        Json::array({"id", "label", "alias", "type", "rootPath", "lastSeen", "totalSize", "freeSize", "isBackup",
            "connected"}));
    // The whole row is compared as text: missing values are written as null rather than left out,
    // and is_backup 0 becomes false, not a number.
    EXPECT_EQ(body["volumes"][0].dump(),
        R"({"id":1,"label":"Local","alias":null,"type":1,"rootPath":"/media/u/Local","lastSeen":1000,"totalSize":null,"freeSize":null,"isBackup":false,"connected":false})");
    EXPECT_EQ(body["volumes"][1]["connected"], true);
    EXPECT_EQ(body["volumes"][1]["isBackup"], true);

    // With two addresses on the interface the first is the one reported.
    interfaces->add(QStringLiteral("tailscale0"), {QStringLiteral("100.64.0.7"), QStringLiteral("100.64.0.8")});
    EXPECT_EQ(json(call("GET", "/volumes"))["tailscale_ip"], "100.64.0.7");
    // A failing interface listing costs only the address; the route still answers.
    interfaces->fail();
    EXPECT_EQ(json(call("GET", "/volumes"))["tailscale_ip"], "");
}

// /files: one row per copy with the seventeen keys, filtered by volume and by a
// search in which backslashes stand for slashes.
TEST_F(CatalogueRoutesTest, FilesListCopies)
{
    // h1 has two copies and so gives two rows; h2 gives one, on the phone and without a volume.
    addFile("h1", "one.jpg", 10, 0, {{"pc_local", "a/b/one.jpg", 0, 2}, {"pc_local", "one.jpg", 1, 1}});
    addFile("h2", "two.doc", 20, 3, {{"phone-1", "DCIM/two.doc", 1, {}}});

    const Json all = json(call("GET", "/files"));
    ASSERT_EQ(all["files"].size(), 3u);
    // The folder is the path without its last part, so a/b/one.jpg gives a/b. Both rows of h1
    // would show copies as 2; it is safe because two copies are present and one is on the backup
    // volume.
    EXPECT_EQ(all["files"][0].dump(),
        R"({"id":1,"fileHash":"h1","name":"one.jpg","path":"a/b/one.jpg","folder":"a/b","size":10,"mediaType":"photo","status":"ok","volumeId":2,"created_at":null,"description":"","copies":2,"is_safe":1,"volAlias":"B","volLabel":"Backup","devAlias":"","devName":""})");
    // Without a volume the id is null, while the label is an empty text.
    EXPECT_EQ(all["files"][2]["volumeId"], nullptr);
    EXPECT_EQ(all["files"][2]["volLabel"], "");
    EXPECT_EQ(all["files"][2]["is_safe"], 0);
    // A search that was not given is logged as null.
    EXPECT_EQ(
        logLinesStartingWith(QStringLiteral("Search: ")), QStringList{QStringLiteral("Search: null, risultati: 3")});

    // A volume that is not a number selects nothing, but an empty one means no filter and returns
    // all three rows. %5C is an encoded backslash, so the search a\b is matched as a/b and finds
    // the one path holding it.
    const struct {
        const char *name;
        QByteArray target;
        size_t rows;
    } filters[] = {
        {"volume 1", "/files?volumeId=1", 1},
        {"volume not a number", "/files?volumeId=x", 0},
        {"empty volume", "/files?volumeId=", 3},
        {"search with a backslash", "/files?search=a%5Cb", 1},
        {"search by name", "/files?search=two", 1},
    };
    for (const auto &row : filters) {
        SCOPED_TRACE(row.name);
        const KitHttpReply reply = call("GET", row.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json(reply)["files"].size(), row.rows);
    }
    // The log keeps the search as it was sent, with the backslash, not the form used for matching.
    EXPECT_TRUE(logLinesStartingWith(QStringLiteral("Search: a\\b, risultati: 1")).size() == 1);

    // The rows written straight from the statement are the documents apiFileRowJson
    // makes, odd names included.
    exec("INSERT INTO files (hash, name, size, media_type, description) VALUES ('h3', CAST(? AS TEXT), NULL, 9, 'd')",
        sqlArgs(QByteArray("q\"\\\n\x01\xc3\xa9\xff")));
    exec("INSERT INTO copies (file_id, device_id, path, status) VALUES ((SELECT id FROM files WHERE hash = 'h3'), 'x', "
         "'p', 2)");
    // Runs the same statement the route is compared against, so both sides list the rows in the
    // same order.
    const std::vector<ResultRow> rows = runTask(selectRows(customSelect(*phoneHost.catalogue, filesStatement())));
    Json expected = Json::array();
    for (const ResultRow &row : rows)
        expected.push_back(apiFileRowJson(row));
    // Compares bytes, not parsed values, so a difference in escaping or key order fails as well.
    // The check for four rows below rules out a match between two empty lists.
    const KitHttpReply reply = call("GET", "/files");
    EXPECT_EQ(reply.body, QByteArray::fromStdString(Json{{"files", expected}}.dump()));
    EXPECT_EQ(expected.size(), 4u);
}

// The counters and lists that rest on the safety rule agree on one small catalogue.
TEST_F(CatalogueRoutesTest, SafetyCountsAndLists)
{
    // The one safe file: two present copies on different volumes, one of them the backup volume.
    addFile("S", "s.jpg", 1, 0, {{"pc_local", "s0", 0, 2}, {"pc_local", "s1", 1, 1}});
    addFile("U1", "u1.jpg", 1, 0, {{"pc_local", "u1", 1, 1}});
    addFile("U2", "a-u2.jpg", 1, 0, {{"phone-1", "u2", 1, {}}});
    addFile("K4", "k4.bin", 1, 4, {{"pc_local", "k4", 1, 1}});
    addFile("M", "m.jpg", 1, 0, {{"pc_local", "m", 2, 1}});
    addFile("B", "b.jpg", 1, 0, {{"pc_local", "b", 0, 2}});
    // B's one backup copy is a single place, so B is unsafe like U1 and U2; a file of
    // kind 4 is never counted, nor one with no present copy.
    EXPECT_EQ(call("GET", "/stats").body, R"({"total":6,"unsafe":3})");
    // Sorted by name, not by insertion: a-u2.jpg was added after u1.jpg but comes first.
    EXPECT_EQ(call("GET", "/unsafe_names").body, R"({"names":["a-u2.jpg","b.jpg","u1.jpg"]})");
    EXPECT_EQ(call("GET", "/safe_status").body, R"({"safe_ids":["S"]})");
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("safe_status: ")),
        QStringList{QStringLiteral("safe_status: 1 file sicuri (≥2 copie, con backup)")});
    EXPECT_EQ(call("GET", "/synced").body, R"({"synced":["S"]})");
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("HTTP /synced: ")),
        QStringList{QStringLiteral("HTTP /synced: invio 1 id (solo file al sicuro)")});
    const Json safety = json(call("GET", "/safety"))["safety"];
    // Unlike the unsafe count, this map has an entry for every file, even M, whose only copy is
    // gone.
    EXPECT_EQ(safety.size(), 6u);
    EXPECT_EQ(safety["M"], 1);
    EXPECT_EQ(safety["S"], 2);
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Safety sample: ")).size(), 1);
    // Counts rows whatever their status: two copies for S and one for each of the other five files
    // make 7, M's lost copy among them.
    EXPECT_EQ(call("GET", "/test_counts").body, R"({"files":6,"copies":7,"scanning":false})");

    // A failing catalogue: each route's own error reply.
    runTask(closeCatalogueDatabase(*phoneHost.catalogue));
    // Most routes answer 500 with their usual shape left empty, but /safety and /last_sync answer
    // 200 with an empty or zero value, so a phone cannot tell those two from a catalogue with
    // nothing in it.
    const struct {
        const char *target;
        int status;
        QByteArray body;
    } broken[] = {
        {"/stats", 500, R"({"total":0,"unsafe":0})"},
        {"/unsafe_names", 500, R"({"names":[]})"},
        {"/synced", 500, R"({"synced":[]})"},
        {"/volumes", 500, R"({"volumes":[]})"},
        {"/files", 500, R"({"files":[]})"},
        {"/safety", 200, R"({"safety":{}})"},
        {"/last_sync", 200, R"({"last_sync":0})"},
    };
    for (const auto &row : broken) {
        SCOPED_TRACE(row.target);
        const KitHttpReply reply = call("GET", row.target);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        // The Content-Type is present on the 200 replies and missing from the 500 ones.
        EXPECT_EQ(reply.header("Content-Type").has_value(), row.status == 200);
    }
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("Files error: ")).size(), 1);
    // Kept out of the table because its error body is checked only for not being empty, not for a
    // fixed text.
    const KitHttpReply safeStatus = call("GET", "/safe_status");
    EXPECT_EQ(safeStatus.status, 500);
    EXPECT_FALSE(safeStatus.body.isEmpty());
    EXPECT_FALSE(safeStatus.header("Content-Type"));
}

// /last_sync takes the later of the phone's uploads (and any "android" copy) and its
// stored handshake.
TEST_F(CatalogueRoutesTest, LastSyncTakesTheLaterTime)
{
    EXPECT_EQ(call("GET", "/last_sync?device_id=phone-1").body, R"({"last_sync":0})");
    // The file starts without copies so that the one inserted next can carry an upload time, which
    // addFile does not set.
    const qint64 file = addFile("h", "a", 1, 0, {});
    // The copy belongs to "android", not phone-1, yet its time of 500 counts for the asking phone.
    exec("INSERT INTO copies (file_id, device_id, path, status, uploaded_at) VALUES (?, 'android', 'x', 1, 500)",
        sqlArgs(file));
    EXPECT_EQ(call("GET", "/last_sync?device_id=phone-1").body, R"({"last_sync":500})");
    // The handshake is stored as text under the phone's own id. As 900 is later than the upload at
    // 500, it becomes the answer.
    runTask(settingsSet(
        *phoneHost.catalogue, settingsKey::lastSyncHandshake, QStringLiteral("900"), QStringLiteral("phone-1")));
    EXPECT_EQ(call("GET", "/last_sync?device_id=phone-1").body, R"({"last_sync":900})");
    // Each request may log its own line, so only the last is compared; it shows both candidates
    // beside the result.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("last_sync per ")).last(),
        QStringLiteral("last_sync per phone-1: 900 (upload=500, handshake=900)"));
}

// /update_device stores the name under the verified phone, and answers {} whatever
// the body.
TEST_F(CatalogueRoutesTest, UpdateDeviceStoresTheName)
{
    // The order of the rows matters: the three bodies that must store nothing run first, while an
    // empty setting can still prove it. The valid name comes last and is kept with its markup
    // characters unchanged.
    const struct {
        const char *name;
        QByteArray body;
        std::optional<QString> stored;
    } rows[] = {
        {"empty name", R"({"device_name":""})", std::nullopt},
        {"not a text", R"({"device_name":5})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"a name", R"({"device_name":"Pixel <b>8</b>"})", QStringLiteral("Pixel <b>8</b>")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const KitHttpReply reply = call("POST", "/update_device", row.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{}");
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(
            runTask(settingsGet(*phoneHost.catalogue, settingsKey::deviceName, QStringLiteral("phone-1"))), row.stored);
    }
    // Exactly one line for four requests: the rejected bodies leave no trace here.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[Device] ")),
        QStringList{QStringLiteral("[Device] Nome aggiornato: phone-1 → Pixel <b>8</b>")});
}

// /test_trigger_scan starts one rescan; a second while it runs is refused.
TEST_F(CatalogueRoutesTest, TriggerScanOnce)
{
    // The host stays in its scanning state after this request, which is what the refusal and the
    // scanning flag below rely on.
    EXPECT_EQ(call("GET", "/test_trigger_scan").body, R"({"started":true})");
    EXPECT_EQ(call("GET", "/test_trigger_scan").body, R"({"started":false,"reason":"already_scanning"})");
    EXPECT_EQ(phoneHost.rescans, 1);
    EXPECT_EQ(json(call("GET", "/test_counts"))["scanning"], true);
}

// /otg-keys with 2,000 keys and no credential store: the keys file is read and
// written once for all of them, so each key costs the same however many came before.
TEST_F(CatalogueRoutesTest, ManyOtgKeysWriteTheFileOnce)
{
    // Makes every key take the file path, the one whose cost is measured.
    secrets->answering = false;
    std::atomic<int> writes = 0;
    // Counts the calls and still does the real write, so the file can be read back afterwards. The
    // counter is atomic, so it is right whichever thread runs the writer.
    part->setKeyFileWriter([&writes](int fd, const char *data, qint64 count) -> qint64 {
        ++writes;
        return ::write(fd, data, size_t(count));
    });
    Json keys = Json::array();
    for (int i = 0; i < 2000; ++i)
        keys.push_back({{"serial", "S" + std::to_string(i)}, {"key_b64", "K" + std::to_string(i)}});
    const KitHttpReply stored = call("POST", "/otg-keys", QByteArray::fromStdString(Json{{"keys", keys}}.dump()));
    EXPECT_EQ(stored.status, 200);
    // Writing once per key would give about 2,000 calls. The limit is 2 rather than 1, which
    // leaves room for one short write that has to be continued.
    EXPECT_LE(writes.load(), 2);
    QFile file(home.supportFolder() + QStringLiteral("/corvanta_otg_keys.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json written = Json::parse(file.readAll().toStdString());
    // One object maps each serial to its key, and the last serial sent is checked to show the list
    // was not cut off.
    EXPECT_EQ(written.size(), 2000u);
    EXPECT_EQ(written["S1999"], "K1999");
    // Each serial also gets its own row, even though the keys themselves went to the file.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM otg_keys"), 2000);
}

// /otg-keys: keys go to the credential store, or to the 0600 file when none answers;
// the key itself never reaches the log or an error.
TEST_F(CatalogueRoutesTest, OtgKeysAreKeptSecret)
{
    // Fixes the time so that updated_at can be compared exactly.
    clock.setEpochMs(1'750'000'000'000);
    // The second entry has an empty serial: it is not stored anywhere, though the log line still
    // counts it among the 2 keys received.
    const QByteArray body = R"({"keys":[{"serial":"S","key_b64":"K3y"},{"serial":"","key_b64":"X"}]})";
    const KitHttpReply stored = call("POST", "/otg-keys", body);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, R"({"ok":true})");
    ASSERT_EQ(secrets->items.size(), 1);
    EXPECT_EQ(secrets->items[0].schema, QStringLiteral("app.corvanta.OtgKey"));
    EXPECT_EQ(secrets->items[0].attributes,
        (QList<QPair<QString, QString>>{{QStringLiteral("serial"), QStringLiteral("S")}}));
    EXPECT_EQ(secrets->items[0].label, QStringLiteral("Corvanta OTG S"));
    EXPECT_EQ(secrets->items[0].secret, QStringLiteral("K3y"));
    const std::vector<ResultRow> rows = runTask(selectRows(
        customSelect(*phoneHost.catalogue, QStringLiteral("SELECT serial, key_b64, updated_at FROM otg_keys"))));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(readColumn<QString>(rows[0], u"serial"), QStringLiteral("S"));
    // The row records the serial and the time, but its key column stays empty because the key
    // lives in the credential store.
    EXPECT_EQ(readColumn<QString>(rows[0], u"key_b64"), QString());
    EXPECT_EQ(readColumn<qint64>(rows[0], u"updated_at"), 1'750'000'000'000);
    EXPECT_EQ(
        logLinesStartingWith(QStringLiteral("[PC] ")), QStringList{QStringLiteral("[PC] chiavi OTG ricevute: 2")});

    // No service answering: the file, replaced per serial.
    secrets->answering = false;
    const QString file = home.supportFolder() + QStringLiteral("/corvanta_otg_keys.json");
    // Two requests show the merge: the first writes S and T, the second replaces only S, and T
    // must survive with its old value.
    call("POST", "/otg-keys", R"({"keys":[{"serial":"S","key_b64":"old"},{"serial":"T","key_b64":"t"}]})");
    EXPECT_EQ(call("POST", "/otg-keys", R"({"keys":[{"serial":"S","key_b64":"K3y"}]})").status, 200);
    QFile keys(file);
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    EXPECT_EQ(keys.readAll(), R"({"S":"K3y","T":"t"})");
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask keeps the permission and special bits and drops the file type, so this demands
    // reading and writing for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // An unwritable file: 500 with the error, no row, no key in it.
    exec("DELETE FROM otg_keys");
    // Fails the way write(2) does on a full disk: -1 with the reason in errno.
    part->setKeyFileWriter([](int, const char *, qint64) -> qint64 {
        errno = ENOSPC;
        return -1;
    });
    const KitHttpReply failed = call("POST", "/otg-keys", body);
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(json(failed)["error"].is_string());
    // The error text goes back to the phone, so it must not quote the key it failed to save.
    EXPECT_FALSE(failed.body.contains("K3y"));
    EXPECT_FALSE(failed.header("Content-Type"));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM otg_keys"), 0);
    EXPECT_EQ(call("POST", "/otg-keys", R"({"nokeys":1})").status, 500);

    // The path answers only to POST; a GET is treated as an unknown route even with a valid body.
    EXPECT_EQ(call("GET", "/otg-keys", body).status, 404);
    // Goes through the whole log of the test, so the successful, the replaced and the failed
    // request are all covered.
    for (const QString &line : logLines())
        EXPECT_FALSE(line.contains(QStringLiteral("K3y"))) << line.toStdString();
}
