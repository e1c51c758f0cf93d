// A paired phone turned hostile, and strangers, against the real listeners of a started
// controller: each request as bytes over a real socket.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <sys/stat.h>

#include "core/loopback_endpoint.h"
#include "merge_fixture.h"
#include "search/duplicate_review_text.h"
#include "shell/thumbnail_loader.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;
using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray jpegBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkYellow);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return out;
}

QString hashOf(int n)
{
    // Twenty hexadecimal digits padded with zeros: hashOf(4) is 00000000000000000004, a form of id
    // that the merge accepts.
    return QStringLiteral("%1").arg(n, 20, 16, QLatin1Char('0'));
}

class HostilePhoneTest : public MergeTest {
protected:
    Headers phoneHeaders() const { return {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, token.toLatin1()}}; }
    KitHttpReply phoneCall(const QByteArray &method, const QByteArray &target, const QByteArray &body = {})
    {
        // When no reply arrives, a default KitHttpReply is returned, so the test fails on its
        // status check and not on an empty optional.
        return exchangeBesideLoop(phone().server().httpsPort(), KitTls::Any,
            KitConnection::request(method, target, phoneHeaders(), body), 60'000)
            .value_or(KitHttpReply());
    }
    // The program's own pages: loopback with the run's secret.
    KitHttpReply pageCall(const QByteArray &target)
    {
        const Headers host = {{"Host", "127.0.0.1:" + QByteArray::number(phone().server().loopbackPort())}};
        // The key is joined on with an ampersand, so target must already hold a query, as
        // "/image?id=..." does.
        return exchangeBesideLoop(phone().server().loopbackPort(), KitTls::None,
            KitConnection::request("GET", target + "&key=" + loopbackSecret().toLatin1(), host), 60'000)
            .value_or(KitHttpReply());
    }
    bool thumbnailCached(const QString &hash)
    {
        // Asks where the thumbnail of this hash would be stored and looks for a file there, so
        // nothing is created by the question.
        return QFileInfo::exists(runTask(controller->map().thumbnails().thumbnailPathFor(hash)));
    }
};

} // namespace

// Whatever paths a phone names in its merge, and whatever a scan folder links to, the
// file routes hand out only this computer's own copies: a regular file inside its
// volume's scan folder on the disk mounted now (or inside the home folder).
TEST_F(HostilePhoneTest, FileRoutesServeOnlyTheComputersOwnCopies)
{
    const QString keyFile = home.supportFolder() + QStringLiteral("/corvanta_key.pem");
    // The key has to be there before the requests, or a 404 would only show that the file is
    // absent.
    ASSERT_TRUE(QFileInfo::exists(keyFile));
    // It lies inside the home folder, so its place alone would not keep it back. What it lacks is
    // a copy of this computer in the catalogue: the merge below records its path as the phone's
    // copy.
    const QString secret = home.writeFile(QStringLiteral("Documents/secret.txt"), "not catalogued, not for phones");
    ::chmod(QFile::encodeName(secret).constData(), 0600);
    const QByteArray jpeg = jpegBytes(64, 48);
    const QString real = addArchiveFile(QStringLiteral("DCIM/real.jpg"), jpeg);
    QDir().mkpath(archive + QStringLiteral("/DCIM"));
    // The link has an ordinary photo name inside the scan folder, and the rows added next give it
    // a copy on volume 1. The catalogue alone cannot tell it from a real photo; only the disk can.
    ASSERT_TRUE(QFile::link(keyFile, archive + QStringLiteral("/DCIM/link.jpg")));
    addFile(hashOf(4), QStringLiteral("link.jpg"));
    addCopy(hashOf(4), QStringLiteral("AAAA1111"), QStringLiteral("DCIM/link.jpg"), 1);

    const Json named = Json::array({
        {{"id", hashOf(1).toStdString()}, {"name", "hostname.jpg"}, {"path", "/etc/hostname"}},
        {{"id", hashOf(2).toStdString()}, {"name", "key.jpg"}, {"path", keyFile.toStdString()}},
        {{"id", hashOf(3).toStdString()}, {"name", "secret.jpg"}, {"path", secret.toStdString()}},
    });
    ASSERT_EQ(merge(Json{{"files", named}, {"is_last", false}}).status, 200);
    // The path is stored as sent, under the phone's id and with no volume. The refusals below are
    // therefore decisions of the routes, not the result of a merge that dropped the entries.
    ASSERT_EQ(copiesOf(hashOf(1)), QStringList{QStringLiteral("phone-1|/etc/hostname|-")});

    const QByteArray refusedJson = R"({"error":"not_found"})";
    // The linked file does have a copy on volume 1, so its refusal speaks of a disk and gives the
    // label. The first three rows have no copy of this computer at all and get the plain
    // not_found.
    const QByteArray unplugged = R"({"error":"disk_not_connected","label":"V1"})";
    const struct {
        const char *name;
        QString id;
        QByteArray extra;
        QByteArray download;
        QByteArray image;
        QByteArray thumbnail;
    } rows[] = {
        {"/etc/hostname", hashOf(1), {}, refusedJson, refusedJson, "File non trovato"},
        {"the private key", hashOf(2), {}, refusedJson, refusedJson, "File non trovato"},
        {"a home file not catalogued", hashOf(3), {}, refusedJson, refusedJson, "File non trovato"},
        {"a link out of the scan folder", hashOf(4), {}, unplugged, unplugged, "File non trovato su disco"},
        {"a path that is no copy", hashOf(4), "&path=" + QUrl::toPercentEncoding(keyFile), unplugged, unplugged,
            "File non trovato su disco"},
    };
    // Forty bytes are enough to recognise the key file's text in a reply, whatever surrounds it.
    const QByteArray keyText = fileBytes(keyFile).left(40);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray id = row.id.toLatin1();
        const KitHttpReply download = phoneCall("GET", "/download?id=" + id);
        EXPECT_EQ(download.status, 404);
        EXPECT_EQ(download.body, row.download);
        const KitHttpReply image = pageCall("/image?id=" + id);
        EXPECT_EQ(image.status, 404);
        EXPECT_EQ(image.body, row.image);
        // Both kinds of caller ask for the thumbnail. row.extra is empty except in the last row,
        // where it names the key file directly in the path parameter.
        for (const KitHttpReply &thumbnail :
            {pageCall("/thumbnail?id=" + id + row.extra), phoneCall("GET", "/thumbnail?id=" + id + row.extra)}) {
            EXPECT_EQ(thumbnail.status, 404);
            EXPECT_EQ(thumbnail.body, row.thumbnail);
        }
        for (const KitHttpReply &reply : {download, image})
            EXPECT_FALSE(reply.body.contains(keyText));
        // A refused request must leave no thumbnail behind, or a later one for the same id could
        // find it in the cache.
        EXPECT_FALSE(thumbnailCached(row.id));
    }

    // The computer's own copy is served by each route.
    const KitHttpReply download = phoneCall("GET", "/download?id=" + real.toLatin1());
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, jpeg);
    const KitHttpReply image = pageCall("/image?id=" + real.toLatin1());
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, jpeg);
    const KitHttpReply thumbnail = pageCall("/thumbnail?id=" + real.toLatin1() + "&path="
        + QUrl::toPercentEncoding(archive + QStringLiteral("/DCIM/real.jpg")));
    EXPECT_EQ(thumbnail.status, 200);
    // A thumbnail is a new picture, so it is only required to decode, while the two routes above
    // must return the original bytes.
    EXPECT_TRUE(QImage::fromData(thumbnail.body).width() > 0);
}

// A JSON body nested past 32 levels is answered 400 on each JSON route, even 200,000
// deep, and the program goes on serving; 32 levels are the route's to judge.
TEST_F(HostilePhoneTest, DeepJsonIsRefusedOnEveryRoute)
{
    const auto objectBody = [](int depth) {
        // The object counts as one level and the arrays as the others: depth 3 gives
        // {"files":[[]]}.
        return "{\"files\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
    };
    const auto arrayBody = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    const struct {
        const char *route;
        bool array;
    } routes[] = {
        {"/needed", false},
        {"/known_by_meta", false},
        {"/merge", false},
        {"/update_device", false},
        {"/otg-keys", false},
        {"thumbnails_batch", true},
    };
    for (const auto &route : routes) {
        // 32 and 33 lie on the two sides of the limit. At 200,000 a reader that called itself once
        // per level could run out of stack.
        for (const int depth : {32, 33, 1'000, 200'000}) {
            SCOPED_TRACE(std::string(route.route) + " " + std::to_string(depth));
            const QByteArray body = route.array ? arrayBody(depth) : objectBody(depth);
            const KitHttpReply reply = phoneCall("POST", route.route, body);
            if (depth <= 32) {
                // The route may still turn the odd content down in its own way, so the exact
                // status is left open. 0 is no HTTP status, so it would mean that no answer came.
                EXPECT_NE(reply.status, 400);
                EXPECT_NE(reply.status, 0);
            } else {
                EXPECT_EQ(reply.status, 400);
                EXPECT_EQ(reply.body, "Bad Request");
            }
        }
        // An ordinary request after the four depths shows that the listener outlived them.
        EXPECT_EQ(phoneCall("GET", "/stats").status, 200);
    }
}

// The program's own screens reach the loopback listener on the port it really bound,
// with the run's secret: the grid's thumbnails, the duplicates review, the map page.
TEST_F(HostilePhoneTest, LoopbackOriginFollowsTheBoundPort)
{
    const quint16 bound = phone().server().loopbackPort();
    // If the listener had this very port, the checks below could not tell an address built from a
    // constant from one that follows the bound port.
    ASSERT_NE(bound, 54324);
    EXPECT_EQ(loopbackPort(), bound);
    EXPECT_EQ(loopbackOrigin(), QStringLiteral("http://127.0.0.1:%1").arg(bound));
    const QString hash = addArchiveFile(QStringLiteral("DCIM/seen.jpg"), jpegBytes(40, 30));
    // The first builder takes no origin and the other two are given the default one, so both ways
    // of learning the port are covered.
    const QUrl urls[] = {
        thumbnailUrl(hash, 3, archive + QStringLiteral("/DCIM/seen.jpg")),
        loopbackThumbnailUrl(defaultLoopbackOrigin(), hash),
        loopbackImageUrl(defaultLoopbackOrigin(), hash),
    };
    for (const QUrl &url : urls) {
        SCOPED_TRACE(url.toString().toStdString());
        EXPECT_EQ(url.port(), bound);
        // Path and query stay percent-encoded, as they travel in a request line. Unlike pageCall,
        // nothing adds the secret here: the URL must already carry it.
        const QByteArray target = (url.path(QUrl::FullyEncoded) + QLatin1Char('?') + url.query(QUrl::FullyEncoded)).toLatin1();
        const Headers host = {{"Host", "127.0.0.1:" + QByteArray::number(bound)}};
        const KitHttpReply reply
            = exchangeBesideLoop(bound, KitTls::None, KitConnection::request("GET", target, host)).value_or(KitHttpReply());
        EXPECT_EQ(reply.status, 200);
    }
}
