/*
 * Checks how a phone request is routed, vetted and answered. The dispatch tests send requests
 * through an ApiRouter, use runTask to drive the coroutine to its reply, and compare that reply
 * with a table row. The gate test calls requireTrustedDevice without a router: an empty result
 * lets the request go on, and accepted credentials leave the device id in verifiedDeviceId. The
 * router tests fill that same field by hand, because the router counts phone activity by it. The
 * remaining tests pin the reply builders, the name lookups and the JSON body decoder.
 */
#include <QDir>

#include "kit/manual_clock.h"
#include "phone/api_router.h"
#include "phone/request_gate.h"
#include "phone/trusted_devices.h"
#include "phone_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// GET is the default because the gate table lists paths without a method. Listener, peer, headers
// and verified id keep their defaults until the caller sets them.
ApiRequest request(const QString &path, const QByteArray &method = "GET")
{
    ApiRequest r;
    r.method = method;
    r.path = path;
    return r;
}

// A router whose every slot answers its route's number.
struct NumberedRouter {
    int marks = 0;
    // The callback holds this, so a copied or moved NumberedRouter would go on counting in the old
    // object; keep it where it was built.
    ApiRouter router{[this] { ++marks; }};
    NumberedRouter()
    {
        for (int i = 0; i < kApiRouteCount; ++i) {
            // The captured i lives in the closure, not in the coroutine frame, so the closure must
            // outlive the task. handle() meets this by running the task to its end while router is
            // alive. Numbers start at 1 (slot 0 answers "1"), which leaves 0 free to mean 404 in
            // the table.
            router.setSlot(ApiRoute(i), [i](ApiRequest) -> QCoro::Task<ApiReply> {
                ApiReply reply;
                reply.body = QByteArray::number(i + 1);
                co_return reply;
            });
        }
    }
    ApiReply handle(ApiRequest r) { return runTask(router.handleApiRequest(std::move(r))); }
};

} // namespace

TEST(ApiDispatch, PathsSelectTheirRowOrNotFound)
{
    // Path and method must both match: "otg-keys" gives row 15 for POST and 404 for GET. One
    // leading slash is accepted on some routes ("/needed", "/thumbnail") but not on
    // "/thumbnails_batch". A second slash, a trailing slash or a capital letter also gives 404.
    const struct {
        const char *path;
        const char *method;
        int row; // 0: 404
    } rows[] = {
        {"needed", "POST", 1},
        {"/needed", "POST", 1},
        {"known_by_meta", "POST", 2},
        {"stats", "GET", 7},
        {"update_device", "POST", 12},
        {"pairing_code", "GET", 13},
        {"merge", "POST", 14},
        {"otg-keys", "POST", 15},
        {"/otg-keys", "POST", 15},
        {"otg-keys", "GET", 0},
        {"safe_status", "GET", 16},
        {"download", "GET", 18},
        {"thumbnails_batch", "POST", 19},
        {"/thumbnails_batch", "POST", 0},
        {"thumbnail", "GET", 20},
        {"/thumbnail", "GET", 20},
        {"nope", "GET", 0},
        {"//needed", "POST", 0},
        {"", "GET", 0},
        {"Needed", "GET", 0},
        {"needed/", "GET", 0},
    };
    NumberedRouter numbered;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        SCOPED_TRACE(row.method);
        const ApiReply reply = numbered.handle(request(QString::fromLatin1(row.path), row.method));
        if (row.row == 0) {
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.body, "Not found");
            EXPECT_TRUE(reply.contentType.isEmpty());
        } else {
            // The numbered slots never set a status, so 200 here is the default of ApiReply.
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, QByteArray::number(row.row));
        }
    }
}

TEST(ApiDispatch, BodyLimitsFollowTheJsonRows)
{
    // The large limit, 268,435,456 bytes, needs a path and method that together name a JSON row.
    // "otg-keys" with GET and "stats" with POST name no such row, so they get 65,536 bytes, as an
    // unknown path does.
    EXPECT_EQ(apiBodyLimit(QStringLiteral("needed"), "POST"), 256LL * 1024 * 1024);
    EXPECT_EQ(apiBodyLimit(QStringLiteral("/merge"), "POST"), 256LL * 1024 * 1024);
    EXPECT_EQ(apiBodyLimit(QStringLiteral("thumbnails_batch"), "POST"), 256LL * 1024 * 1024);
    EXPECT_EQ(apiBodyLimit(QStringLiteral("otg-keys"), "GET"), 64 * 1024);
    EXPECT_EQ(apiBodyLimit(QStringLiteral("stats"), "POST"), 64 * 1024);
    EXPECT_EQ(apiBodyLimit(QStringLiteral("nope"), "POST"), 64 * 1024);
}

// Only a request from a verified device counts as phone activity, whatever it
// asks for and however it ends; an empty slot is 404 and a throwing one 500.
TEST(ApiDispatch, ActivityEmptyAndThrowingSlots)
{
    int marks = 0;
    ApiRouter router([&] { ++marks; });
    router.setSlot(ApiRoute::Stats, [](ApiRequest) -> QCoro::Task<ApiReply> {
        throw std::runtime_error("boom");
        // Never reached, but the co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the call itself instead of being kept in the task until it is
        // awaited.
        co_return ApiReply();
    });
    router.setSlot(ApiRoute::PairingCode, [](ApiRequest) -> QCoro::Task<ApiReply> {
        co_return jsonReply({{"status", "ok"}});
    });
    router.setSlot(ApiRoute::Thumbnail, [](ApiRequest) -> QCoro::Task<ApiReply> {
        co_return jsonReply({{"thumb", true}});
    });
    // Stands in for the gate by setting the field that the router looks at when it decides whether
    // to count activity.
    const auto verified = [](ApiRequest r) {
        r.verifiedDeviceId = QStringLiteral("phone");
        return r;
    };

    // The marks column is a running total, so the rows depend on their order. The throwing slot
    // brings it to 1 and the empty slot to 2; the unverified pairing succeeds yet leaves it at 2,
    // and the verified one makes it 3. A new row in the middle shifts the totals after it.
    const struct {
        const char *name;
        ApiRequest request;
        int status;
        int marks;
    } rows[] = {
        {"verified, throwing slot", verified(request(QStringLiteral("stats"))), 500, 1},
        {"verified, no slot", verified(request(QStringLiteral("synced"))), 404, 2},
        {"unverified pairing", request(QStringLiteral("pairing_code")), 200, 2},
        {"verified pairing", verified(request(QStringLiteral("pairing_code"))), 200, 3},
        {"unverified thumbnail", request(QStringLiteral("thumbnail")), 200, 3},
        {"unverified unknown path", request(QStringLiteral("nope")), 404, 3},
        {"verified thumbnail", verified(request(QStringLiteral("thumbnail"))), 200, 4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const ApiReply reply = runTask(router.handleApiRequest(row.request));
        EXPECT_EQ(reply.status, row.status);
        // The exception's own text, "boom", must not reach the phone; the body is a fixed phrase.
        if (row.status == 500) {
            EXPECT_EQ(reply.body, "Internal Server Error");
            EXPECT_EQ(reply.contentType, "text/plain");
        }
        EXPECT_EQ(marks, row.marks);
    }
}

TEST(ApiReplyForms, BodiesAndTypes)
{
    // ordered_json keeps the order of insertion, so "b" comes before "a" in the body. A plain
    // nlohmann::json would sort the keys and break the byte comparison below.
    nlohmann::ordered_json value;
    value["b"] = 1;
    value["a"] = 2.5;
    value["c"] = nlohmann::ordered_json::array({3, "x"});
    const ApiReply json = jsonReply(value);
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body, R"({"b":1,"a":2.5,"c":[3,"x"]})");
    EXPECT_EQ(json.contentType, "application/json");

    // A body handed in by the caller gets no content type, even when it is JSON; the built-in "Bad
    // Request" body is labelled text/plain.
    const ApiReply withBody = serverErrorReply(R"({"needed":[]})");
    EXPECT_EQ(withBody.status, 500);
    EXPECT_TRUE(withBody.contentType.isEmpty());
    const ApiReply bad = badRequestReply();
    EXPECT_EQ(bad.body, "Bad Request");
    EXPECT_EQ(bad.contentType, "text/plain");
    const ApiReply badText = badRequestReply(QByteArray(R"({"status":"error"})"));
    EXPECT_EQ(badText.status, 400);
    EXPECT_TRUE(badText.contentType.isEmpty());

    // An absent value takes the fallback name, and the two fallbacks differ: a missing media type
    // reads as "other", like the number 4, while a missing copy status reads as "ok", like 0.
    EXPECT_EQ(mediaTypeName(0), QStringLiteral("photo"));
    EXPECT_EQ(mediaTypeName(3), QStringLiteral("document"));
    EXPECT_EQ(mediaTypeName(4), QStringLiteral("other"));
    EXPECT_EQ(mediaTypeName(std::nullopt), QStringLiteral("other"));
    EXPECT_EQ(copyStatusName(1), QStringLiteral("local"));
    EXPECT_EQ(copyStatusName(2), QStringLiteral("missing"));
    EXPECT_EQ(copyStatusName(0), QStringLiteral("ok"));
    EXPECT_EQ(copyStatusName(std::nullopt), QStringLiteral("ok"));
}

TEST(ApiReplyForms, JsonObjectBodies)
{
    // A body has to be a JSON object: "[1]" is valid JSON and still throws. The last row repeats
    // the good text with the unreadable flag set, which shows that the flag alone is enough to
    // refuse it.
    const struct {
        const char *name;
        QByteArray body;
        bool unreadable;
        bool ok;
    } rows[] = {
        {"object", R"({"files":[]})", false, true},
        {"empty", "", false, false},
        {"list", "[1]", false, false},
        {"not JSON", "{", false, false},
        {"unreadable", R"({"files":[]})", true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApiRequest r;
        r.body = row.body;
        r.bodyText = QString::fromUtf8(row.body);
        r.bodyUnreadable = row.unreadable;
        if (row.ok)
            EXPECT_TRUE(runTask(decodeJsonObjectBody(r)).contains("files"));
        else
            EXPECT_THROW(runTask(decodeJsonObjectBody(r)), std::runtime_error);
    }
}

class RequestGateTest : public PhoneTest {
protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        QDir().mkpath(home.supportFolder());
    }
    ManualClock clock;
};

TEST_F(RequestGateTest, CredentialsOrTheOpenRoutes)
{
    TrustedDeviceStore store(home.supportFolder() + QStringLiteral("/trusted_devices.json"));
    // phone-2 is issued a token twice. The first is kept in old and the second replaces it in the
    // store, so old must no longer open anything, while t stays valid for phone-1.
    const QByteArray t = issueDeviceToken(store, QStringLiteral("phone-1"), QStringLiteral("Pixel")).toLatin1();
    const QByteArray old = issueDeviceToken(store, QStringLiteral("phone-2"), QString()).toLatin1();
    issueDeviceToken(store, QStringLiteral("phone-2"), QString());
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    const struct {
        const char *name;
        const char *path;
        ApiListener listener;
        const char *peer;
        Headers headers;
        bool passes;
        bool verified;
    } rows[] = {
        {"no headers", "stats", ApiListener::Https, "10.0.0.2", {}, false, false},
        {"right headers", "stats", ApiListener::Https, "10.0.0.2",
            {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, t}}, true, true},
        {"header names in any case", "stats", ApiListener::Https, "10.0.0.2",
            {{"X-Corvanta-Device-Id", "phone-1"}, {"X-CORVANTA-TOKEN", t}}, true, true},
        {"wrong token", "stats", ApiListener::Https, "10.0.0.2",
            {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, "x"}}, false, false},
        {"id alone", "stats", ApiListener::Https, "10.0.0.2", {{kDeviceIdHeader, "phone-1"}}, false, false},
        {"token alone", "stats", ApiListener::Https, "10.0.0.2", {{kDeviceTokenHeader, t}}, false, false},
        {"token of a re-paired id", "stats", ApiListener::Https, "10.0.0.2",
            {{kDeviceIdHeader, "phone-2"}, {kDeviceTokenHeader, old}}, false, false},
        {"pairing without headers", "pairing_code", ApiListener::Https, "10.0.0.2", {}, true, false},
        {"pairing with one slash more", "/pairing_code", ApiListener::Https, "10.0.0.2", {}, true, false},
        {"thumbnail from elsewhere", "thumbnail", ApiListener::Https, "10.0.0.2", {}, false, false},
        {"thumbnail from 127.0.0.1", "thumbnail", ApiListener::Https, "127.0.0.1", {}, true, false},
        {"image from ::1", "image", ApiListener::Https, "::1", {}, true, false},
        {"thumbnail from 127.0.0.2", "thumbnail", ApiListener::Https, "127.0.0.2", {}, false, false},
        {"stats from 127.0.0.1", "stats", ApiListener::Https, "127.0.0.1", {}, false, false},
        {"loopback thumbnail", "thumbnail", ApiListener::Loopback, "127.0.0.1", {{"Host", "127.0.0.1:4000"}}, true,
            false},
        {"loopback localhost", "image", ApiListener::Loopback, "127.0.0.1", {{"Host", "LocalHost:4000"}}, true, false},
        {"loopback stats without headers", "stats", ApiListener::Loopback, "127.0.0.1", {{"Host", "127.0.0.1:4000"}},
            false, false},
        {"loopback foreign Host", "thumbnail", ApiListener::Loopback, "127.0.0.1", {{"Host", "evil.example:4000"}},
            false, false},
        {"loopback foreign Host with credentials", "stats", ApiListener::Loopback, "127.0.0.1",
            {{"Host", "evil.example:4000"}, {kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, t}}, false, false},
        {"loopback other port", "thumbnail", ApiListener::Loopback, "127.0.0.1", {{"Host", "127.0.0.1:80"}}, false,
            false},
        {"loopback without Host", "thumbnail", ApiListener::Loopback, "127.0.0.1", {}, false, false},
    };
    // Four rows fail on Host (two with a foreign name, one with port 80, one with no Host), and
    // the log count after the loop must equal that number. Adding such a row means raising the
    // count.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ApiRequest r = request(QString::fromLatin1(row.path));
        r.listener = row.listener;
        r.localPort = 4000;
        r.peer = QHostAddress(QString::fromLatin1(row.peer));
        r.headers = row.headers;
        const std::optional<ApiReply> refusal = requireTrustedDevice(r, store);
        EXPECT_EQ(!refusal.has_value(), row.passes);
        if (refusal) {
            EXPECT_EQ(refusal->status, 403);
            EXPECT_EQ(refusal->body, R"({"error":"unauthorized"})");
            EXPECT_EQ(refusal->contentType, "application/json");
        }
        // The gate writes the id into r itself. After a refusal or an open route it must stay
        // unset, or the router would count the request as phone activity.
        EXPECT_EQ(r.verifiedDeviceId.has_value(), row.verified);
    }
    // Only the foreign Host refusals are logged.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[HTTP] richiesta rifiutata (127.0.0.1): ")).size(), 4);
}
