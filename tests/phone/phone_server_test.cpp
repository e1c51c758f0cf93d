/*
 * Runs a phone part's HTTPS, loopback and transfer listeners on real local ports and checks them
 * from client connections in the same process. The fixture builds a fresh part for each test and
 * installs routes that record what they receive. A test adjusts options or routes first, then
 * calls start(), and only then can it ask for port numbers. Client code blocks, so it runs through
 * besideLoop or exchangeBesideLoop while the server's event loop goes on working. Timeouts and
 * activity stamps follow a manual clock that tests advance by hand, while spinUntil waits in real
 * time for the server side to catch up.
 */
#include <QDir>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QUdpSocket>

#include "kit/manual_clock.h"
#include "phone/json_blocks.h"
#include "phone/phone_connection.h"
#include "phone/request_gate.h"
#include "phone_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Keeps the part, the clock that drives it and the records its routes leave. The routes capture
// the fixture's this pointer, so the part must be gone before the fixture's members are.
class PhoneServerTest : public PhoneTest {
protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        // The routes below belong to this one part. A test that replaces it with another
        // makePart() starts without them.
        part = makePart();
        // /needed echoes its body, "unreadable" when it was refused.
        part->router().setSlot(ApiRoute::Needed, [this](ApiRequest r) -> QCoro::Task<ApiReply> {
            // Recording the request before replying lets a test inspect seen.last() as soon as the
            // client has its answer.
            seen.append(r);
            ApiReply reply;
            reply.body = r.bodyUnreadable ? QByteArray("unreadable") : r.body;
            reply.contentType = "text/plain";
            co_return reply;
        });
        part->router().setSlot(ApiRoute::Stats, [this](ApiRequest r) -> QCoro::Task<ApiReply> {
            seen.append(r);
            ApiReply reply = jsonReply({{"total", 3}});
            // The hook counts replies whose last byte has been written, which is later than the
            // moment the route returns.
            reply.onFullyWritten = [this] { ++fullyWritten; };
            co_return reply;
        });
        part->router().setSlot(ApiRoute::Thumbnail, [this](ApiRequest r) -> QCoro::Task<ApiReply> {
            seen.append(r);
            co_return jsonReply({{"thumb", true}});
        });
        part->router().setSlot(ApiRoute::PairingCode, [this](ApiRequest r) -> QCoro::Task<ApiReply> {
            seen.append(r);
            co_return jsonReply({{"status", "ok"}});
        });
        part->router().setSlot(ApiRoute::Safety, [](ApiRequest) -> QCoro::Task<ApiReply> {
            throw std::runtime_error("broken route");
            // Not reached, but co_return is what makes this lambda a coroutine. Without it the
            // exception would leave the plain call itself instead of being carried by the task
            // that the router awaits.
            co_return ApiReply();
        });
    }

    void TearDown() override
    {
        // Transfers are finished while the part still exists, and the part is destroyed before the
        // base fixture that built it is torn down.
        finishTransfers(part.get());
        part.reset();
        PhoneTest::TearDown();
    }
    // Kept out of SetUp so that a test can change listen options, routes or files in the home
    // folder before the listeners open.
    void start() { runTask(part->startListeners()); }
    quint16 https() { return part->server().httpsPort(); }
    quint16 loopback() { return part->server().loopbackPort(); }
    // Holds the port the loopback listener really got, so it is meaningful only after start(). The
    // loopback listener answers 403 to a Host naming another machine.
    Headers loopbackHost() { return {{"Host", "127.0.0.1:" + QByteArray::number(loopback())}}; }
    // The token is issued on first use and cached, so repeated calls in a test present the same
    // device and token.
    Headers credentials()
    {
        if (token.isEmpty())
            token = part->issueDeviceToken(QStringLiteral("phone-1"), QStringLiteral("Pixel"));
        return {{kDeviceIdHeader, "phone-1"}, {kDeviceTokenHeader, token.toLatin1()}};
    }

    // One request on a new connection; the reply, if one came.
    std::optional<KitHttpReply> call(
        quint16 port, KitTls tls, const QByteArray &bytes, const QByteArray &source = "127.0.0.1")
    {
        // The 10,000 is a time limit. An empty result means no reply came, which is why callers
        // assert on the optional before they read it.
        return exchangeBesideLoop(port, tls, bytes, 10'000, source);
    }

    ManualClock clock;
    std::unique_ptr<PhonePart> part;
    // Requests in the order the routes got them. The throwing route adds nothing, so after a call
    // to it the last entry is still the one from an earlier request.
    QList<ApiRequest> seen;
    // Raised by the hook on /stats replies and by hooks that single tests attach, so expected
    // values count both.
    int fullyWritten = 0;
    QString token;
};

} // namespace

// Both TLS ports present the certificate whose fingerprint the start logs; a
// restart presents the same one.
TEST_F(PhoneServerTest, TlsPortsPresentTheLoggedFingerprint)
{
    start();
    const QString fingerprint = part->tlsIdentity()->fingerprint;
    // Comparing the whole list, not just its first entry, also proves that the line is logged
    // exactly once.
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("TLS pronto, fingerprint=")),
        QStringList{QStringLiteral("TLS pronto, fingerprint=") + fingerprint});
    EXPECT_EQ(phoneHost.dataDir, home.supportFolder());
    for (const quint16 port : {part->server().transferPort(), https()}) {
        const QString seenPrint = besideLoop([&] { return KitConnection(port, KitTls::Any).peerFingerprint(); });
        EXPECT_EQ(seenPrint, fingerprint);
    }
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("HTTPS server avviato su porta ")).size(), 1);
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("HTTP WebView server avviato su 127.0.0.1:")).size(), 1);

    // The old part is destroyed before the new one is built, so the two never run together and an
    // equal fingerprint cannot come from state held in the first object.
    part.reset();
    part = makePart();
    start();
    EXPECT_EQ(part->tlsIdentity()->fingerprint, fingerprint);
}

// The file is written after SetUp has built the part, so the preference has to be read when the
// listeners start; reading it while the part is built would come too early.
TEST_F(PhoneServerTest, ScanPreferenceReachesTheHost)
{
    home.writeFile(QStringLiteral(".local/share/Corvanta/scan_prefs.json"), R"({"skip_whatsapp":false})");
    start();
    EXPECT_FALSE(phoneHost.skipWhatsApp);
}

TEST_F(PhoneServerTest, GateOnBothListeners)
{
    start();
    const std::optional<KitHttpReply> refused = call(https(), KitTls::Any, KitConnection::request("GET", "/stats"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"error":"unauthorized"})");
    EXPECT_EQ(refused->header("Content-Type"), "application/json");
    // A refused request must not count as phone activity, so the stamp is still unset here and not
    // zero.
    EXPECT_FALSE(part->lastPhoneActivityAt());

    // Pairing has to work before a phone owns a token, so this route is served without
    // credentials. It leaves the activity stamp unset too.
    const std::optional<KitHttpReply> pairing
        = call(https(), KitTls::Any, KitConnection::request("GET", "/pairing_code?code=1"));
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->status, 200);
    EXPECT_FALSE(part->lastPhoneActivityAt());

    // Moves the clock off its start, so the stamp checked below is 1000 and cannot be mistaken for
    // a default of zero.
    clock.advance(1000);
    const std::optional<KitHttpReply> passed
        = call(https(), KitTls::Any, KitConnection::request("GET", "/stats", credentials()));
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, 200);
    EXPECT_EQ(passed->body, R"({"total":3})");
    EXPECT_EQ(passed->header("content-type"), "application/json");
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last().verifiedDeviceId, QStringLiteral("phone-1"));
    EXPECT_EQ(seen.last().listener, ApiListener::Https);
    EXPECT_EQ(part->lastPhoneActivityAt(), 1000);

    const struct {
        const char *name;
        quint16 port;
        KitTls tls;
        const char *source;
        Headers headers;
        int status;
    } rows[] = {
        {"https thumbnail from 127.0.0.1", https(), KitTls::Any, "127.0.0.1", {}, 200},
        {"https thumbnail from 127.0.0.2", https(), KitTls::Any, "127.0.0.2", {}, 403},
        {"loopback thumbnail", loopback(), KitTls::None, "127.0.0.1", loopbackHost(), 200},
        {"loopback foreign Host", loopback(), KitTls::None, "127.0.0.1",
            {{"Host", "evil.example:" + QByteArray::number(loopback())}}, 403},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<KitHttpReply> reply
            = call(row.port, row.tls, KitConnection::request("GET", "/thumbnail", row.headers), row.source);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
    }
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[HTTP] richiesta rifiutata (127.0.0.1): ")).size(), 1);
}

// The program's own pages ask the loopback listener for thumbnails on every pin
// refresh; none of that is a phone at work, so no background job waits for it.
TEST_F(PhoneServerTest, ALoopbackThumbnailRequestIsNoPhoneActivity)
{
    start();
    for (int i = 0; i < 3; ++i) {
        clock.advance(1000);
        const std::optional<KitHttpReply> reply = call(
            loopback(), KitTls::None, KitConnection::request("GET", "/thumbnail?path=/x.jpg", loopbackHost()));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    const std::optional<KitHttpReply> image
        = call(https(), KitTls::Any, KitConnection::request("GET", "/thumbnail?path=/x.jpg"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    // Three loopback requests and one over HTTPS reached the route, so the missing activity stamp
    // is not explained by requests having been turned away.
    EXPECT_EQ(seen.size(), 4);
    EXPECT_FALSE(part->lastPhoneActivityAt());

    clock.advance(1000);
    const std::optional<KitHttpReply> phone
        = call(https(), KitTls::Any, KitConnection::request("GET", "/thumbnail?path=/x.jpg", credentials()));
    ASSERT_TRUE(phone);
    // Three steps in the loop and one after it make 4 x 1000 ms. Credentials are the only
    // difference from the HTTPS request before, so they are what makes a thumbnail request count
    // as activity.
    EXPECT_EQ(part->lastPhoneActivityAt(), 4000);
}

// Paths keep their second slash, queries are decoded, and a throwing route
// answers 500 while its connection goes on serving.
TEST_F(PhoneServerTest, RequestsReachTheirRoutesInTurn)
{
    start();
    const Headers h = credentials();
    // Four requests go out in a single write before any reply is read. The replies must come back
    // in the same order, and the 500 in second place must not stop the third and fourth.
    const QByteArray pipelined = KitConnection::request("POST", "//needed?a=x+y&b=%C3%A9&c", h, "one")
        + KitConnection::request("GET", "/safety", h) + KitConnection::request("POST", "/needed", h, "two")
        + KitConnection::request("GET", "//thumbnails_batch", h);
    const auto replies = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(pipelined);
        QList<std::optional<KitHttpReply>> out;
        for (int i = 0; i < 4; ++i)
            out << c.readReply();
        return out;
    });
    ASSERT_EQ(replies.size(), 4);
    ASSERT_TRUE(replies[0] && replies[1] && replies[2] && replies[3]);
    EXPECT_EQ(replies[0]->status, 200); // "/needed" after one slash is taken off
    EXPECT_EQ(replies[0]->body, "one");
    EXPECT_EQ(replies[1]->status, 500);
    EXPECT_EQ(replies[1]->body, "Internal Server Error");
    EXPECT_EQ(replies[1]->header("Content-Type"), "text/plain");
    EXPECT_EQ(replies[2]->status, 200);
    EXPECT_EQ(replies[2]->body, "two");
    EXPECT_EQ(replies[3]->status, 404);
    EXPECT_EQ(replies[3]->body, "Not found");
    // The 404 carries no content type, but its length is still sent: "Not found" is 9 bytes.
    // Without a length a client on a kept-alive connection could not tell where the reply ends.
    EXPECT_FALSE(replies[3]->header("Content-Type"));
    EXPECT_EQ(replies[3]->header("Content-Length"), "9");

    const std::optional<KitHttpReply> decoded
        = call(https(), KitTls::Any, KitConnection::request("POST", "/needed?a=x+y&b=%C3%A9&c", h, "body"));
    ASSERT_TRUE(decoded);
    // This reference points into the list, so it must not be used after the calls further down,
    // which append to it.
    const ApiRequest &r = seen.last();
    EXPECT_EQ(r.path, QStringLiteral("needed"));
    // A plus sign becomes a space and percent escapes are decoded as UTF-8. A key without "="
    // compares equal to QString(), which in Qt is true of a null and of an empty string alike.
    EXPECT_EQ(r.queryValue(QStringLiteral("a")), QStringLiteral("x y"));
    EXPECT_EQ(r.queryValue(QStringLiteral("b")), QStringLiteral("é"));
    EXPECT_EQ(r.queryValue(QStringLiteral("c")), QString());
    EXPECT_EQ(r.peer.toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(r.bodyText, QStringLiteral("body"));

    // The body's text follows the charset its type names, else UTF-8.
    const struct {
        const char *name;
        QByteArray type;
        QByteArray body;
        QString text;
    } texts[] = {
        {"latin-1", "text/plain; charset=ISO-8859-1", "\xe9t\xe9", QStringLiteral("été")},
        {"quoted charset", "application/json; charset=\"utf-8\"", "\xc3\xa9", QStringLiteral("é")},
        {"no charset", "application/json", "\xc3\xa9", QStringLiteral("é")},
        {"unknown charset", "text/plain; charset=nonesuch", "\xc3\xa9", QStringLiteral("é")},
    };
    // The raw bytes must stay as sent while only the text is decoded. In Latin-1 the byte E9 alone
    // is "é"; in UTF-8 the same letter takes C3 A9. An unknown charset name falls back to UTF-8
    // rather than failing the request.
    for (const auto &row : texts) {
        SCOPED_TRACE(row.name);
        Headers typed = h;
        typed += Headers{{"Content-Type", row.type}};
        ASSERT_TRUE(call(https(), KitTls::Any, KitConnection::request("POST", "/needed", typed, row.body)));
        EXPECT_EQ(seen.last().body, row.body);
        EXPECT_EQ(seen.last().bodyText, row.text);
    }
}

// A reply written in blocks arrives whole and in order, much larger than one write
// of the connection, and the connection serves the requests queued behind it.
TEST_F(PhoneServerTest, BlockRepliesArriveWholeAndInOrder)
{
    QByteArray expected;
    // Builds runs of one letter with uneven lengths: 1 "a", then 7919 % 300 + 1 = 120 "b", then
    // 239 "c", and so on. A lost, repeated or swapped piece would therefore show up in the
    // comparison.
    for (int i = 0; expected.size() < 5 * 1024 * 1024; ++i)
        expected += QByteArray((i * 7919) % 300 + 1, char('a' + i % 26));
    // The route refers to the local expected text, so its requests have to be finished before the
    // test body returns.
    part->router().setSlot(ApiRoute::Files, [&](ApiRequest r) -> QCoro::Task<ApiReply> {
        seen.append(r);
        JsonBlocks text(64 * 1024);
        for (qsizetype at = 0, i = 0; at < expected.size(); ++i) {
            // The same formula as above, so each append carries one run of letters. The minimum
            // keeps the last piece inside the text.
            const qsizetype piece = qMin<qsizetype>((i * 7919) % 300 + 1, expected.size() - at);
            text.append(expected.constData() + at, size_t(piece));
            at += piece;
        }
        ApiReply reply;
        reply.bodyBlocks = text.take();
        reply.contentType = "application/json";
        reply.onFullyWritten = [this] { ++fullyWritten; };
        co_return reply;
    });
    start();
    const Headers h = credentials();
    const auto replies = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        // All three requests are sent before the first large reply is read, so the small /stats
        // reply has to wait behind two bodies of over 5 MiB.
        c.write(KitConnection::request("GET", "/files", h) + KitConnection::request("GET", "/files", h)
            + KitConnection::request("GET", "/stats", h));
        QList<std::optional<KitHttpReply>> out;
        for (int i = 0; i < 3; ++i)
            out << c.readReply(30'000);
        return out;
    });
    ASSERT_EQ(replies.size(), 3);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i]);
        EXPECT_EQ(replies[i]->status, 200);
        EXPECT_EQ(replies[i]->header("Content-Type"), "application/json");
        EXPECT_EQ(replies[i]->header("Content-Length"), QByteArray::number(expected.size()));
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
        EXPECT_TRUE(replies[i]->body == expected);
    }
    ASSERT_TRUE(replies[2]);
    EXPECT_EQ(replies[2]->body, R"({"total":3})");
    // The client can hold the last byte before the server has run its hook, so the count is
    // awaited. Two /files replies and one /stats reply make 3.
    spinUntil([&] { return fullyWritten == 3; }, 10000);
    EXPECT_EQ(fullyWritten, 3);
}

// The phone ends its sending side right after a command (close_notify or a bare
// end) and still reads the whole answer, then the end.
TEST_F(PhoneServerTest, TransferRepliesAfterThePhoneEndsSending)
{
    part->server().transferHandler = [](PhoneConnection *connection) {
        // Answering only on peerFinished means input() holds the whole command. The connection is
        // also the context object, so the lambda is disconnected when it is destroyed.
        QObject::connect(connection, &PhoneConnection::peerFinished, connection, [connection] {
            connection->write("echo:" + connection->input());
            connection->close();
        });
    };
    start();
    const struct {
        const char *name;
        KitTls tls;
        bool closeNotify;
    } rows[] = {
        {"TLS 1.2, close_notify", KitTls::V1_2, true},
        {"TLS 1.2, bare end", KitTls::V1_2, false},
        {"TLS 1.3, close_notify", KitTls::V1_3, true},
        {"TLS 1.3, bare end", KitTls::V1_3, false},
    };
    // Large enough that the command and its echo do not travel in one TLS record, whose limit is
    // 16 KiB of plain text.
    const QByteArray command(200'000, 'c');
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray answer = besideLoop([&] {
            KitConnection c(part->server().transferPort(), row.tls);
            c.write(command);
            c.endSending(row.closeNotify);
            return c.readToEnd();
        });
        // The 5 is the length of "echo:", so 200,005 bytes must arrive although the client stopped
        // sending long before.
        EXPECT_EQ(answer.size(), command.size() + 5);
        EXPECT_TRUE(answer == "echo:" + command);
    }

    // HTTP: a request followed at once by the end of the stream is answered.
    const QByteArray reply = besideLoop([&] {
        KitConnection c(https(), KitTls::V1_3);
        c.write(KitConnection::request("POST", "/needed", credentials(), "half"));
        c.endSending(false);
        // Reading to the end returns the raw bytes and relies on the server closing the connection
        // once it has answered.
        return c.readToEnd();
    });
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(reply.endsWith("\r\n\r\nhalf"));
}

TEST_F(PhoneServerTest, FailedHandshakeIsLoggedAndTheNextServed)
{
    start();
    besideLoop([&] {
        // Opened without a TLS mode, so the text goes out as plain bytes where the server expects
        // a handshake.
        KitConnection c(part->server().transferPort());
        c.write("not a TLS hello\r\n\r\n");
        c.waitEnded();
    });
    spinUntil([&] { return !logLinesStartingWith(QStringLiteral("[TCP] connessione rifiutata: ")).isEmpty(); }, 10000);
    EXPECT_EQ(logLinesStartingWith(QStringLiteral("[TCP] connessione rifiutata: ")).size(), 1);
    // A proper TLS client on the same port shows that the failed handshake did not stop the
    // listener.
    const QString print
        = besideLoop([&] { return KitConnection(part->server().transferPort(), KitTls::Any).peerFingerprint(); });
    EXPECT_EQ(print, part->tlsIdentity()->fingerprint);
}

// Limits refuse without reading what they refuse, and never answer 413 or 431.
TEST_F(PhoneServerTest, OversizedInputIsRefused)
{
    start();
    const Headers h = credentials();

    Headers big = h;
    big += Headers{{"X-Filler", QByteArray(70 * 1024, 'f')}};
    const auto headersReply = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("GET", "/stats", big));
        auto reply = c.readReply();
        // waitEnded must run inside the lambda, because the connection is destroyed when it
        // returns. The pair brings out both the reply and whether the server closed.
        return std::make_pair(reply, c.waitEnded());
    });
    ASSERT_TRUE(headersReply.first);
    EXPECT_EQ(headersReply.first->status, 400);
    EXPECT_EQ(headersReply.first->body, "Bad Request");
    EXPECT_TRUE(headersReply.second);

    // Declared beyond the JSON limit: the route answers its error at once.
    Headers declared = h;
    // One byte more than 256 MiB is announced, but only the 9 bytes of {"files": are sent. A
    // server that waited for the body would never answer.
    declared += Headers{{"Content-Length", QByteArray::number(256LL * 1024 * 1024 + 1)}};
    const auto declaredReply = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("POST", "/needed", declared) + "{\"files\":");
        auto reply = c.readReply();
        return std::make_pair(reply, c.waitEnded());
    });
    ASSERT_TRUE(declaredReply.first);
    EXPECT_EQ(declaredReply.first->body, "unreadable");
    EXPECT_FALSE(declaredReply.first->keepAlive);
    EXPECT_TRUE(declaredReply.second);
    EXPECT_TRUE(seen.last().body.isEmpty());

    // 65 KiB on a small-body route.
    const auto smallReply = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("POST", "/stats", h, QByteArray(65 * 1024, 'x')));
        auto reply = c.readReply();
        return std::make_pair(reply, c.waitEnded());
    });
    ASSERT_TRUE(smallReply.first);
    EXPECT_EQ(smallReply.first->status, 200);
    // The /stats route answers 200 whatever the body was, so the refusal shows only in the
    // recorded flag and in the connection being closed.
    EXPECT_TRUE(seen.last().bodyUnreadable);
    EXPECT_TRUE(smallReply.second);

    // Chunked, over the small limit as it arrives.
    Headers chunked = h;
    chunked += Headers{{"Transfer-Encoding", "chunked"}};
    const auto chunkedOver = besideLoop([&] {
        KitConnection c(loopback());
        Headers withHost = chunked;
        withHost.append(loopbackHost());
        QByteArray body;
        // Each chunk is 0x8000 = 32,768 bytes, 96 KiB in total. No final zero-length chunk
        // follows, so the reply has to come from the running total passing the limit and not from
        // the end of the body.
        for (int i = 0; i < 3; ++i)
            body += "8000\r\n" + QByteArray(0x8000, 'y') + "\r\n";
        c.write(KitConnection::request("POST", "/thumbnail", withHost) + body);
        auto reply = c.readReply();
        return std::make_pair(reply, c.waitEnded());
    });
    ASSERT_TRUE(chunkedOver.first);
    EXPECT_EQ(chunkedOver.first->status, 200);
    EXPECT_TRUE(seen.last().bodyUnreadable);
    EXPECT_TRUE(chunkedOver.second);
    EXPECT_TRUE(logLinesStartingWith(QStringLiteral("[HTTP] richiesta rifiutata")).size() >= 1);
}

TEST_F(PhoneServerTest, ChunkedBodyWithContinueArrivesWhole)
{
    start();
    Headers h = credentials();
    h += Headers{{"Transfer-Encoding", "chunked"}};
    h += Headers{{"Expect", "100-continue"}};
    QByteArray body;
    QByteArray wire;
    for (int i = 0; i < 16; ++i) {
        const QByteArray piece(64 * 1024, char('a' + i));
        body += piece;
        // Chunk sizes are written in hexadecimal, so 65,536 appears as "10000". Sixteen chunks
        // give a body of 1 MiB.
        wire += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    wire += "0\r\n\r\n";
    const auto replies = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("POST", "/needed", h));
        // The body is held back until the interim 100 reply has been read; only then does the
        // server get anything to echo.
        auto interim = c.readReply();
        c.write(wire);
        auto reply = c.readReply();
        return std::make_pair(interim, reply);
    });
    ASSERT_TRUE(replies.first);
    EXPECT_EQ(replies.first->status, 100);
    ASSERT_TRUE(replies.second);
    EXPECT_EQ(replies.second->status, 200);
    EXPECT_EQ(replies.second->body.size(), body.size());
    EXPECT_TRUE(replies.second->body == body);
}

// Connections a client has left are closed on the clock, without a reply.
TEST_F(PhoneServerTest, SilentClientsAreClosed)
{
    start();
    KitConnection *halfLine = nullptr;
    KitConnection *noHello = nullptr;
    besideLoop([&] {
        halfLine = new KitConnection(loopback());
        halfLine->write("GET /sta");
        noHello = new KitConnection(https());
    });
    // Both connections must be known to the server before the clock moves, or their time limits
    // would start from a later moment and the exact figures below would not hold.
    spinUntil([&] { return part->server().httpConnectionCount() == 2; }, 10000);
    clock.advance(9'999);
    EXPECT_EQ(part->server().httpConnectionCount(), 2);
    // At exactly 10,000 ms the client that never began its TLS handshake is dropped, and the one
    // with half a request line stays. That one ends at 30,000 ms, after the further 20,000.
    clock.advance(1);
    spinUntil([&] { return part->server().httpConnectionCount() == 1; }, 10000);
    EXPECT_EQ(part->server().httpConnectionCount(), 1);
    EXPECT_TRUE(besideLoop([&] { return noHello->waitEnded(3000); }));
    clock.advance(20'000);
    EXPECT_TRUE(besideLoop([&] { return halfLine->waitEnded(3000); }));
    delete halfLine;
    delete noHello;
}

// A body that stops, and a kept-alive connection left idle, end after 60 s.
TEST_F(PhoneServerTest, StalledBodyAndIdleKeepAliveAreClosed)
{
    start();
    Headers declared = credentials();
    declared += Headers{{"Content-Length", "10"}};
    std::unique_ptr<KitConnection> stalled;
    std::unique_ptr<KitConnection> idle;
    besideLoop([&] {
        stalled = std::make_unique<KitConnection>(loopback());
        Headers withHost = declared;
        withHost += loopbackHost();
        // Five of the ten announced bytes are sent, so the server is left waiting for the rest.
        stalled->write(KitConnection::request("POST", "/needed", withHost) + "12345");
        idle = std::make_unique<KitConnection>(loopback());
        idle->write(KitConnection::request("GET", "/thumbnail", loopbackHost()));
        // Reading the reply makes sure this connection has been served and is now idle between
        // requests.
        idle->readReply();
    });
    clock.advance(59'999);
    EXPECT_FALSE(besideLoop([&] { return stalled->waitEnded(200) || idle->waitEnded(200); }));
    clock.advance(1);
    EXPECT_TRUE(besideLoop([&] { return stalled->waitEnded(3000); }));
    EXPECT_TRUE(besideLoop([&] { return idle->waitEnded(3000); }));
    // The idle client's thumbnail request may be recorded, so the path is checked and not just
    // whether the list is empty. A body cut short must not reach its route.
    EXPECT_TRUE(seen.isEmpty() || seen.last().path != QStringLiteral("needed"));
}

TEST_F(PhoneServerTest, ConnectionsBeyondTheCapWait)
{
    PhoneListenOptions options = testOptions();
    options.httpConnectionCap = 64;
    part->setListenOptions(options);
    start();
    std::vector<std::unique_ptr<KitConnection>> open;
    besideLoop([&] {
        for (int i = 0; i < 64; ++i)
            open.push_back(std::make_unique<KitConnection>(loopback()));
    });
    spinUntil([&] { return part->server().httpConnectionCount() == 64; }, 5000);
    ASSERT_EQ(part->server().httpConnectionCount(), 64);

    auto waiting = besideLoop([&] {
        auto c = std::make_unique<KitConnection>(loopback());
        c->write(KitConnection::request("GET", "/thumbnail", loopbackHost()));
        return c;
    });
    // The 65th client can connect and write, but it gets no reply while 64 others are open.
    // Closing one of them lets it be served, so the cap delays clients and does not turn them
    // away.
    EXPECT_FALSE(besideLoop([&] { return waiting->readReply(300); }));
    open.front().reset();
    const auto reply = besideLoop([&] { return waiting->readReply(); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// The last-byte hook runs once for a reply written whole, streamed or not, and
// never for a reply whose client reset the connection.
TEST_F(PhoneServerTest, FullyWrittenHookAndResets)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(QByteArray(48 * 1024 * 1024, 'z'));
    // The reply opens the file by name, so buffered bytes must be written out first or it would
    // find fewer than file.size().
    file.flush();
    int streamedDone = 0;
    part->router().setSlot(ApiRoute::Download, [&](ApiRequest) -> QCoro::Task<ApiReply> {
        ApiReply reply = fileReply(file.fileName(), file.size(), "application/octet-stream");
        reply.onFullyWritten = [&] { ++streamedDone; };
        co_return reply;
    });
    // Atomic because the route sets it on the server's side while the client thread spins on it.
    // slotEnded is not read from the client lambda and can be plain.
    std::atomic<bool> slotStarted = false;
    bool slotEnded = false;
    part->router().setSlot(ApiRoute::Synced, [&](ApiRequest) -> QCoro::Task<ApiReply> {
        slotStarted = true;
        co_await sleepFor(5'000);
        slotEnded = true;
        ApiReply reply = jsonReply({{"synced", nlohmann::ordered_json::array()}});
        reply.onFullyWritten = [&] { ++fullyWritten; };
        co_return reply;
    });
    start();
    const Headers h = credentials();

    ASSERT_TRUE(call(https(), KitTls::Any, KitConnection::request("GET", "/stats", h)));
    spinUntil([&] { return fullyWritten == 1; }, 10000);
    EXPECT_EQ(fullyWritten, 1);

    const auto whole = besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("GET", "/download", h));
        return c.readReply(30'000);
    });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 48 * 1024 * 1024);
    spinUntil([&] { return streamedDone == 1; }, 10000);
    EXPECT_EQ(streamedDone, 1);

    besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("GET", "/download", h));
        // Only 64 KiB of the 48 MiB is read before the reset, so the reply is broken off and
        // streamedDone must stay at 1 from the full download.
        c.readSome(64 * 1024);
        c.reset();
    });
    spinUntil([&] { return part->server().httpConnectionCount() == 0; }, 5000);
    EXPECT_EQ(streamedDone, 1);

    // Reset while the route is still working: its reply goes nowhere.
    besideLoop([&] {
        KitConnection c(https(), KitTls::Any);
        c.write(KitConnection::request("GET", "/synced", h));
        // Waits until the route is running, so that the reset hits a request in progress and not
        // one still unread.
        while (!slotStarted)
            std::this_thread::yield();
        c.reset();
    });
    spinUntil([&] { return part->server().httpConnectionCount() == 0; }, 5000);
    // Ends the route's sleep. It still runs to its end without a client, but its hook must not
    // fire, so the count stays at 1 from the /stats reply.
    clock.advance(5'000);
    EXPECT_TRUE(slotEnded);
    EXPECT_EQ(fullyWritten, 1);
}

TEST_F(PhoneServerTest, TakenPorts)
{
    // Port 0 lets the system pick free ports, which the two sockets then hold for the whole test.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    QUdpSocket udpHolder;
    ASSERT_TRUE(udpHolder.bind(QHostAddress::LocalHost, 0));

    {
        SCOPED_TRACE("HTTPS taken");
        PhoneListenOptions options = testOptions();
        options.httpsPort = holder.serverPort();
        part->setListenOptions(options);
        // A taken HTTPS port makes start() throw with the port number in the message, yet the
        // loopback and transfer listeners are open afterwards.
        try {
            start();
            ADD_FAILURE() << "no error";
        } catch (const ListenerBindError &error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QString::number(holder.serverPort())));
        }
        EXPECT_NE(loopback(), 0);
        EXPECT_NE(part->server().transferPort(), 0);
    }
    {
        SCOPED_TRACE("transfer and discovery taken");
        part = makePart();
        PhoneListenOptions options = testOptions();
        options.transferPort = holder.serverPort();
        options.discoveryPort = udpHolder.localPort();
        part->setListenOptions(options);
        // Remembers how long the log already is, so that lines from the first case are not
        // counted. Here start() must return normally: the transfer failure is logged and discovery
        // reports port 0.
        const int before = logLines().size();
        start();
        QStringList added = logLines().mid(before);
        EXPECT_EQ(added.filter(QStringLiteral("TCP server error: ")).size(), 1);
        EXPECT_EQ(part->server().discoveryPort(), 0);
        EXPECT_NE(https(), 0);
        EXPECT_NE(loopback(), 0);
    }
}

TEST(PhoneListenOptions, PortsFromTheEnvironment)
{
    // Space, comma and semicolon all separate values, and the order is discovery, transfer, HTTPS,
    // loopback.
    qputenv("CORVANTA_PHONE_PORTS", "1 2,3;4");
    const PhoneListenOptions set = PhoneListenOptions::fromEnvironment();
    EXPECT_EQ(QList<quint16>({set.discoveryPort, set.transferPort, set.httpsPort, set.loopbackPort}),
        QList<quint16>({1, 2, 3, 4}));
    // With two values in place of four, the HTTPS port keeps its default.
    qputenv("CORVANTA_PHONE_PORTS", "1 2");
    EXPECT_EQ(PhoneListenOptions::fromEnvironment().httpsPort, 54323);
    // The variable belongs to the whole process, so it is removed both to read the plain defaults
    // and to leave nothing behind for other tests.
    qunsetenv("CORVANTA_PHONE_PORTS");
    const PhoneListenOptions plain = PhoneListenOptions::fromEnvironment();
    EXPECT_EQ(QList<quint16>({plain.discoveryPort, plain.transferPort, plain.httpsPort, plain.loopbackPort}),
        QList<quint16>({54321, 54322, 54323, 54324}));
}
