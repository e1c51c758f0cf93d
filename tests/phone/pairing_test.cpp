/*
 * Tests pairing, the choice of the address in the QR code, and network discovery, mostly against a
 * PhonePart listening on local sockets. A pairing test draws a code, moves the manual clock, sends
 * the code to /pairing_code and checks the reply together with what it left behind: the pending
 * code, the trusted devices, the flag file and the log. Wrong codes count per sending address and
 * in total, so requests choose which loopback address they come from. Discovery tests send UDP
 * pings and count the answers. Blocking clients run beside the event loop, which has to keep
 * turning for the server to reply.
 */
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSysInfo>

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_store.h"
#include "kit/fake_interface_lister.h"
#include "kit/manual_clock.h"
#include "phone/discovery.h"
#include "phone/pairing_code.h"
#include "phone/pairing_flag.h"
#include "phone/request_gate.h"
#include "phone_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

using Json = nlohmann::ordered_json;

// Points the user's temporary folder at one of the test's own.
class RuntimeDir {
public:
    // The old value is read in the initialisers, before the body overwrites it. The folder is then
    // narrowed to its owner, as a runtime folder has to be.
    explicit RuntimeDir(const QString &path)
        : m_saved(qgetenv("XDG_RUNTIME_DIR"))
        , m_had(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
    {
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
    }
    ~RuntimeDir()
    {
        if (m_had)
            qputenv("XDG_RUNTIME_DIR", m_saved);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    QByteArray m_saved;
    // Kept apart from the value because qgetenv returns an empty array both for an unset variable
    // and for an empty one, and the destructor must restore the right one of the two.
    bool m_had;
};

class PairingTest : public PhoneTest {
protected:
    // The runtime folder is redirected before the part exists, so a flag written during a test
    // lands below the test's home. The catalogue is handed to the host before makePart for the
    // same reason of order.
    void SetUp() override
    {
        PhoneTest::SetUp();
        runtime = std::make_unique<RuntimeDir>(home.path() + QStringLiteral("/run"));
        phoneHost.catalogue = std::make_shared<CatalogueDatabase>();
        part = makePart();
        runTask(part->startListeners());
    }
    // Undoes SetUp backwards: the part goes before the catalogue it works with is closed, and the
    // environment is restored last, before the base class cleans up.
    void TearDown() override
    {
        part.reset();
        runTask(closeCatalogueDatabase(*phoneHost.catalogue));
        runtime.reset();
        PhoneTest::TearDown();
    }

    KitHttpReply call(const QByteArray &target, const QList<QPair<QByteArray, QByteArray>> &headers = {},
        const QByteArray &method = "GET", const QByteArray &source = "127.0.0.1")
    {
        const QByteArray request = KitConnection::request(method, target, headers);
        return exchangeBesideLoop(part->server().httpsPort(), KitTls::Any, request, 10'000, source)
            .value_or(KitHttpReply());
    }
    // A wrong code from a host of its own: 127.0.0.<n>.
    KitHttpReply guess(const QString &code, int host)
    {
        return call(pairingTarget(code), {}, "GET", "127.0.0." + QByteArray::number(host));
    }
    // The rest is appended as it stands, so it brings its own leading "&" and nothing in it gets
    // percent-encoded.
    static QByteArray pairingTarget(const QString &code, const char *rest = "&device_id=D")
    {
        return "/pairing_code?code=" + code.toLatin1() + rest;
    }
    // Exceptions are off: a body that is not JSON gives a discarded value, for which is_object()
    // is false.
    static Json json(const KitHttpReply &reply) { return Json::parse(reply.body.toStdString(), nullptr, false); }
    // The ordered JSON type keeps "status" before "error", so the result can be compared with a
    // reply byte for byte, as in {"status":"error","error":"codice errato"}.
    static QByteArray error(const char *text)
    {
        return QByteArray::fromStdString(Json{{"status", "error"}, {"error", text}}.dump());
    }
    std::optional<QString> deviceNameSetting(const QString &device)
    {
        return runTask(settingsGet(*phoneHost.catalogue, settingsKey::deviceName, device));
    }
    // Has to name the same folder that SetUp gives to RuntimeDir.
    QString flagPath() const { return home.path() + QStringLiteral("/run/corvanta_paired.flag"); }
    // No line of the whole log holds a code or a token handed out.
    void expectLogHoldsNone(const QStringList &secrets)
    {
        // An empty string is contained in any text, so a secret left empty by a reply without a
        // token fails here as well.
        const QString log = logLines().join(QLatin1Char('\n'));
        for (const QString &secret : secrets)
            EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
    }

    ManualClock clock;
    std::unique_ptr<RuntimeDir> runtime;
    std::unique_ptr<PhonePart> part;
};

// A different six-digit code than `code`.
QString otherCode(const QString &code)
{
    // Both values have the right form, so a refusal is about the value and not about its length or
    // digits.
    return code == u"123456" ? QStringLiteral("654321") : QStringLiteral("123456");
}

} // namespace

// Codes are six digits from the whole range; a new one replaces the pending code, its
// expiry and its count of wrong tries.
TEST_F(PairingTest, CodesAreSixDigitsAndANewOneReplacesThePending)
{
    // The two start at opposite ends, so the first draw sets both.
    int low = 999999;
    int high = 0;
    for (int i = 0; i < 10000; ++i) {
        const QString code = drawPairingCode();
        ASSERT_EQ(code.size(), 6) << code.toStdString();
        bool ok = false;
        const int value = code.toInt(&ok);
        ASSERT_TRUE(ok);
        low = std::min(low, value);
        high = std::max(high, value);
    }
    EXPECT_GE(low, 100000);
    EXPECT_LE(high, 999999);
    // Shows that the draws reach the edges of the range. The values below 110000 are 10,000 out of
    // 900,000, one in ninety; 10,000 even draws would miss them all with a chance of about e^-112,
    // so this does not fail by bad luck.
    EXPECT_LT(low, 110000);
    EXPECT_GT(high, 990000);

    const QString first = part->generatePairingCode();
    for (int i = 0; i < kMaxWrongPairingCodes - 1; ++i)
        guess(otherCode(first), 2 + i % 2);
    // The first code has 100 s left at this point, so the full 300 s expected below can only
    // belong to the second.
    clock.advance(200'000);
    const QString second = part->generatePairingCode();
    EXPECT_EQ(part->pairingCode(), second);
    EXPECT_EQ(part->pairingCodeExpiresAt(), clock.monotonicMs() + 300'000);
    // Nine more wrong tries after the first nine, from the same hosts: both counts began again.
    for (int i = 0; i < kMaxWrongPairingCodes - 1; ++i)
        EXPECT_EQ(guess(otherCode(second), 2 + i % 2).body, error("codice errato"));
    // Now 499 s after the first code but 299 s after the second, one second before it expires.
    clock.advance(299'000);
    EXPECT_EQ(json(call(pairingTarget(second)))["status"], "ok");
    // One line for each generatePairingCode call; the 10,000 direct draws above write none.
    EXPECT_EQ(logLinesStartingWith(QString())
                  .filter(QStringLiteral("CORVANTA: nuovo codice di accoppiamento generato"))
                  .size(),
        2);
    expectLogHoldsNone({first, second});
}

// Every answer of /pairing_code by what the phone sends and when.
TEST_F(PairingTest, PairingCodeAnswers)
{
    // Ids that belong to volumes are reserved: a phone that presents one is answered as if it had
    // sent no device id.
    phoneHost.volumeOwners = {QStringLiteral("7"), QStringLiteral("SERIAL01")};
    struct Row {
        const char *name;
        const char *code; // "right": the pending code; "wrong"; "none": no parameter; else as given
        const char *rest;
        qint64 waitMs = 0;
        int status = 200;
        // The token cannot be known beforehand, so a successful reply has no fixed body to list
        // here.
        QByteArray body = {}; // empty: the ok reply
        // Whether the Content-Type is expected to be JSON; the rows with status 400 expect another
        // type although their body is JSON text.
        bool json = true;
        bool flagWritten = false;
        // Counts only together with pending, since a row that starts without a code cannot keep
        // one.
        bool codeStays = true;
        const char *method = "GET";
        bool pending = true;
    };
    // The rows also fix the order of the checks. A right code with a missing or reserved device id
    // gets a 400, yet the flag is written and the code is gone, so the code is judged and used up
    // before the id. The expiry limit belongs to the expired side: 299,000 ms still pairs, 300,000
    // ms does not, and the expired code stays pending.
    const Row rows[] = {
        {"right code at 299 s", "right", "&device_id=D&device_name=N", 299'000, 200, {}, true, true, false},
        {"any method", "right", "&device_id=D", 0, 200, {}, true, true, false, "POST"},
        {"nothing pending", "wrong", "&device_id=D", 0, 200, error("nessun accoppiamento in corso su questo PC"), true,
            false, false, "GET", false},
        {"at 300 s", "right", "&device_id=D", 300'000, 200,
            error("codice scaduto, riapri la schermata di accoppiamento sul PC")},
        {"wrong code", "wrong", "&device_id=D", 0, 200, error("codice errato")},
        {"no code", "none", "device_id=D", 0, 400, error("codice mancante"), false},
        {"empty code", "", "&device_id=D", 0, 400, error("codice mancante"), false},
        {"no device id", "right", "", 0, 400, error("device_id mancante"), false, true, false},
        {"empty device id", "right", "&device_id=", 0, 400, error("device_id mancante"), false, true, false},
        {"the computer's own id", "right", "&device_id=pc_local", 0, 400, error("device_id mancante"), false, true,
            false},
        {"the settings owner", "right", "&device_id=local", 0, 400, error("device_id mancante"), false, true, false},
        {"a volume's serial", "right", "&device_id=SERIAL01", 0, 400, error("device_id mancante"), false, true, false},
        {"a volume's id", "right", "&device_id=7", 0, 400, error("device_id mancante"), false, true, false},
    };
    QStringList secrets;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A flag left by an earlier row would otherwise pass for one written by this row.
        QFile::remove(flagPath());
        QString code;
        if (row.pending) {
            code = part->generatePairingCode();
            secrets << code;
        }
        // The row without a pending code relies on the row before it having used up its own.
        // Placed after "at 300 s", whose expired code stays pending, it would stop here.
        ASSERT_EQ(part->pairingCode().has_value(), row.pending);
        clock.advance(row.waitMs);
        // A copy of the list, so that the comparison below is with the state before the request.
        const QList<TrustedDevice> before = part->trustedDevices().devices();
        const QByteArray given(row.code);
        QByteArray target;
        // Here the rest follows the "?" directly, which is why the "no code" row has no leading
        // "&".
        if (given == "none")
            target = QByteArray("/pairing_code?") + row.rest;
        else if (given == "wrong")
            target = pairingTarget(otherCode(code), row.rest);
        else
            target = pairingTarget(given == "right" ? code : QString::fromLatin1(given), row.rest);
        const KitHttpReply reply = call(target, {}, row.method);
        EXPECT_EQ(reply.status, row.status);
        if (row.body.isEmpty()) {
            const Json answer = json(reply);
            ASSERT_TRUE(answer.is_object()) << reply.body.toStdString();
            const QString token = QString::fromStdString(answer.value("token", ""));
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch());
            // The expected body is rebuilt around the token just received, which checks the key
            // order and that there are no further keys.
            EXPECT_EQ(reply.body,
                QByteArray::fromStdString(
                    Json{{"status", "ok"}, {"token", token.toStdString()}, {"deviceId", "D"}}.dump()));
            const TrustedDevice *device = part->trustedDevices().find(QStringLiteral("D"));
            ASSERT_TRUE(device);
            // Only the hash is kept with the device; the token itself is known from the reply
            // alone.
            EXPECT_EQ(device->tokenHash, hashToken(token));
            secrets << token;
        } else {
            EXPECT_EQ(reply.body, row.body);
            EXPECT_EQ(part->trustedDevices().devices(), before);
        }
        EXPECT_EQ(reply.header("Content-Type").value_or(QByteArray()).startsWith("application/json"), row.json);
        EXPECT_EQ(QFile::exists(flagPath()), row.flagWritten);
        EXPECT_EQ(part->pairingCode().has_value(), row.codeStays && row.pending);
        // An expired code cannot be used up by pairing, so it is left for the next row's
        // generatePairingCode to replace.
        if (part->pairingCode() && row.waitMs < 300'000) {
            // Used up, so what a row leaves pending never reaches the next one.
            const Json used = json(call(pairingTarget(*part->pairingCode(), "&device_id=D")));
            secrets << QString::fromStdString(used.value("token", ""));
        }
    }
    // The four are "pc_local", "local", the volume's serial and the volume's id. A missing or
    // empty id gets the same answer but does not write this line.
    EXPECT_EQ(logLines().filter(QStringLiteral("CORVANTA: device_id riservato rifiutato: ")).size(), 4);
    expectLogHoldsNone(secrets);
}

// A pairing keeps the token's hash with the clock's time, rewrites the devices file,
// stores the phone's name, and the token passes the gate; the code is then used up.
TEST_F(PairingTest, PairedPhoneIsTrustedAndStored)
{
    const QString code = part->generatePairingCode();
    clock.advance(1'000);
    const Json answer = json(call(pairingTarget(code, "&device_id=D&device_name=N")));
    ASSERT_EQ(answer["status"], "ok");
    const QString token = QString::fromStdString(answer["token"].get<std::string>());
    const TrustedDevice *device = part->trustedDevices().find(QStringLiteral("D"));
    ASSERT_TRUE(device);
    EXPECT_EQ(*device, (TrustedDevice{QStringLiteral("D"), QStringLiteral("N"), hashToken(token), clock.epochMs()}));
    // Reads the devices file back from disk, so the pairing has to be saved by the time the reply
    // arrives.
    EXPECT_EQ(loadTrustedDevices(phoneHost.dataDir).devices(), part->trustedDevices().devices());
    EXPECT_EQ(deviceNameSetting(QStringLiteral("D")), QStringLiteral("N"));
    EXPECT_EQ(call("/stats", {{kDeviceIdHeader, "D"}, {kDeviceTokenHeader, token.toLatin1()}}).status, 200);
    EXPECT_EQ(call(pairingTarget(code)).body, error("nessun accoppiamento in corso su questo PC"));
    // Two lines because the second use of the code is logged as well, although it finds nothing
    // pending. The flag line below appears once, since that second request writes no flag.
    EXPECT_EQ(logLines().filter(QStringLiteral("CORVANTA: pairing_code ricevuto")).size(), 2);
    EXPECT_EQ(logLines().filter(QStringLiteral("CORVANTA: flag file scritto in ") + flagPath()).size(), 1);
    expectLogHoldsNone({code, token});
}

// The default name or an empty one is stored with the device but never as a setting.
TEST_F(PairingTest, DefaultOrEmptyNameWritesNoSetting)
{
    // Each row pairs a device id of its own, so a setting stored by one row could not be mistaken
    // for another's. A missing name is filled with the default, while an empty one is kept empty.
    const struct {
        const char *name;
        const char *rest;
        const char *device;
        QString stored;
    } rows[] = {
        {"absent", "&device_id=A", "A", QStringLiteral("dispositivo")},
        {"empty", "&device_id=E&device_name=", "E", QString()},
        {"the default", "&device_id=F&device_name=dispositivo", "F", QStringLiteral("dispositivo")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A successful pairing uses the code up, so each row needs a new one.
        const QString code = part->generatePairingCode();
        ASSERT_EQ(json(call(pairingTarget(code, row.rest)))["status"], "ok");
        const TrustedDevice *device = part->trustedDevices().find(QString::fromLatin1(row.device));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->deviceName, row.stored);
        EXPECT_EQ(deviceNameSetting(QString::fromLatin1(row.device)), std::nullopt);
    }
}

// Pairing an id again replaces its entry in place; the first token is refused from then on.
TEST_F(PairingTest, PairingAgainRetiresTheFirstToken)
{
    // Z is paired between the two pairings of D. Removing and re-adding D would give the order Z,
    // D; finding D still first shows that its entry was replaced where it stood.
    const Json first = json(call(pairingTarget(part->generatePairingCode(), "&device_id=D")));
    const Json other = json(call(pairingTarget(part->generatePairingCode(), "&device_id=Z")));
    const Json second = json(call(pairingTarget(part->generatePairingCode(), "&device_id=D")));
    ASSERT_EQ(second["status"], "ok");
    ASSERT_EQ(other["status"], "ok");
    const QList<TrustedDevice> &devices = part->trustedDevices().devices();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].deviceId, u"D");
    EXPECT_EQ(devices[1].deviceId, u"Z");
    // The device id is the same for both answers, so only the token decides between 403 and 200.
    const auto stats = [&](const Json &answer) {
        return call(
            "/stats", {{kDeviceIdHeader, "D"}, {kDeviceTokenHeader, QByteArray::fromStdString(answer["token"])}})
            .status;
    };
    EXPECT_EQ(stats(first), 403);
    EXPECT_EQ(stats(second), 200);
}

// One host gets five wrong codes; after them its tries are not even compared (the right
// code too is "wrong"), one line says so, and it cannot withdraw the code alone.
TEST_F(PairingTest, OneHostGetsFiveGuesses)
{
    const QString code = part->generatePairingCode();
    for (int i = 0; i < kWrongPairingCodesPerAddress; ++i)
        EXPECT_EQ(guess(otherCode(code), 2).body, error("codice errato"));
    // The sixth try carries the right code and still gets the answer for a wrong one, so the
    // sender cannot tell that it has been shut out.
    EXPECT_EQ(call(pairingTarget(code), {}, "GET", "127.0.0.2").body, error("codice errato"));
    // With these the address has sent 25 wrong codes, well over the total limit of ten. The code
    // survives because tries past the fifth do not add to the total.
    for (int i = 0; i < 20; ++i)
        guess(otherCode(code), 2);
    EXPECT_EQ(part->pairingCode(), code);
    EXPECT_TRUE(part->trustedDevices().devices().isEmpty());
    // One line for the address, however many of its later tries are ignored.
    EXPECT_EQ(logLines().filter(QStringLiteral("CORVANTA: troppi codici errati da 127.0.0.2")).size(), 1);
    // Only the guesses that were heard wrote a line.
    EXPECT_EQ(logLines().filter(QStringLiteral("CORVANTA: pairing_code ricevuto")).size(), 5);
    EXPECT_EQ(json(call(pairingTarget(code)))["status"], "ok");
}

// Ten wrong codes from several hosts withdraw the pending one when no pairing dialog
// shows it: the tenth is still "wrong", the right code then finds nothing pending.
TEST_F(PairingTest, TenWrongCodesWithdrawThePairing)
{
    const QString code = part->generatePairingCode();
    for (int i = 0; i < kMaxWrongPairingCodes; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(part->pairingCode().has_value());
        EXPECT_EQ(guess(otherCode(code), 2 + i / kWrongPairingCodesPerAddress).body, error("codice errato"));
    }
    EXPECT_FALSE(part->pairingCode());
    EXPECT_EQ(call(pairingTarget(code)).body, error("nessun accoppiamento in corso su questo PC"));
    EXPECT_EQ(logLines().filter(QStringLiteral("CORVANTA: troppi codici errati, accoppiamento annullato")).size(), 1);
    EXPECT_TRUE(part->trustedDevices().devices().isEmpty());
}

// Two phones sending the right code at once: one pairs, the other finds nothing pending.
TEST_F(PairingTest, RightCodeTwiceAtOncePairsOnce)
{
    const QString code = part->generatePairingCode();
    const QByteArray one = KitConnection::request("GET", pairingTarget(code, "&device_id=P1&device_name=One"));
    const QByteArray two = KitConnection::request("GET", pairingTarget(code, "&device_id=P2&device_name=Two"));
    const QList<QByteArray> bodies = besideLoop([&] {
        // Both connections are open and both requests written before the first reply is read, so
        // neither request waits for the other's answer.
        KitConnection a(part->server().httpsPort(), KitTls::Any);
        KitConnection b(part->server().httpsPort(), KitTls::Any);
        a.write(one);
        b.write(two);
        const std::optional<KitHttpReply> ra = a.readReply();
        const std::optional<KitHttpReply> rb = b.readReply();
        // A missing reply becomes an empty body, which matches neither count below.
        return QList<QByteArray>{ra ? ra->body : QByteArray(), rb ? rb->body : QByteArray()};
    });
    ASSERT_EQ(bodies.size(), 2);
    // Counts matches instead of checking positions, because either phone may win. The parameter
    // hides the fixture's member of the same name inside this lambda.
    const auto count = [&](const QByteArray &part) {
        return std::count_if(bodies.begin(), bodies.end(), [&](const QByteArray &b) { return b.contains(part); });
    };
    EXPECT_EQ(count("\"status\":\"ok\""), 1);
    EXPECT_EQ(count(error("nessun accoppiamento in corso su questo PC")), 1);
    EXPECT_EQ(part->trustedDevices().devices().size(), 1);
}

// A link planted at the flag path is not followed: its target stays as it was and the
// route fails with the code used up.
TEST_F(PairingTest, LinkAtTheFlagPathIsNotFollowed)
{
    const QString target = home.writeFile(QStringLiteral("victim.txt"), "precious");
    ASSERT_TRUE(QFile::link(target, flagPath()));
    const QString code = part->generatePairingCode();
    const KitHttpReply reply = call(pairingTarget(code));
    // The code is spent but no device is trusted, so the flag is written after the code is taken
    // and before the device is stored. A phone whose pairing fails here needs a new code.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Internal Server Error");
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "precious");
    EXPECT_FALSE(part->pairingCode());
    EXPECT_TRUE(part->trustedDevices().devices().isEmpty());
    EXPECT_FALSE(takePairingFlag(flagPath())); // a link is no flag
}

// Without a runtime folder the flag goes to a private folder of ours below the shared
// temporary folder; a folder there that others may enter is refused.
TEST_F(PairingTest, FlagFolderWithoutRuntimeFolderIsOursAlone)
{
    const QByteArray savedTmp = qgetenv("TMPDIR");
    // Not put back in this test: RuntimeDir restores the variable in TearDown.
    qunsetenv("XDG_RUNTIME_DIR");
    const QString shared = home.makeDir(QStringLiteral("tmp"));
    qputenv("TMPDIR", QFile::encodeName(shared));
    const QString folder = pairingFlagFolder();
    EXPECT_TRUE(folder.startsWith(shared + QStringLiteral("/corvanta-")));
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());
    writePairingFlag(pairingFlagPath());
    EXPECT_TRUE(takePairingFlag(pairingFlagPath()));
    // Taking the flag removes it, so one pairing is reported once.
    EXPECT_FALSE(takePairingFlag(pairingFlagPath()));
    // Opens the folder to other users after it was made. The next call has to throw instead of
    // using the folder or quietly narrowing it again.
    QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ReadOther | QFile::ExeOther);
    EXPECT_THROW(pairingFlagFolder(), std::runtime_error);
    if (savedTmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
}

// The address the QR carries, over the interfaces the system lists.
TEST(PairingAddressTest, ChoosesTheHomeNetworkFirst)
{
    LogService::resetForTesting();
    const struct {
        const char *name;
        QList<QPair<QString, QStringList>> interfaces;
        bool fails;
        QString chosen;
        QStringList logged;
    } rows[] = {
        {"largest second number of 10.x and 172.x",
            {{QStringLiteral("eth0"), {QStringLiteral("10.0.0.5")}},
                {QStringLiteral("wlan0"), {QStringLiteral("172.20.1.9")}}},
            false, QStringLiteral("172.20.1.9"),
            {QStringLiteral("CORVANTA: interface=eth0 ip=10.0.0.5"),
                QStringLiteral("CORVANTA: interface=wlan0 ip=172.20.1.9")}},
        {"192.168.x.x wins listed last",
            {{QStringLiteral("vpn0"), {QStringLiteral("10.9.0.1")}},
                {QStringLiteral("wlan0"), {QStringLiteral("192.168.0.2")}}},
            false, QStringLiteral("192.168.0.2"),
            {QStringLiteral("CORVANTA: interface=vpn0 ip=10.9.0.1"),
                QStringLiteral("CORVANTA: interface=wlan0 ip=192.168.0.2")}},
        {"only loopback and link-local",
            {{QStringLiteral("lo"), {QStringLiteral("127.0.0.1")}},
                {QStringLiteral("eth0"), {QStringLiteral("169.254.3.4")}}},
            false, QStringLiteral("127.0.0.1"), {}},
        {"listing fails", {}, true, QStringLiteral("127.0.0.1"), {}},
        {"equal second numbers keep the order",
            {{QStringLiteral("eth0"), {QStringLiteral("172.16.0.1"), QStringLiteral("172.16.5.5")}}}, false,
            QStringLiteral("172.16.0.1"),
            {QStringLiteral("CORVANTA: interface=eth0 ip=172.16.0.1"),
                QStringLiteral("CORVANTA: interface=eth0 ip=172.16.5.5")}},
        {"other public address is no candidate", {{QStringLiteral("eth0"), {QStringLiteral("8.8.4.4")}}}, false,
            QStringLiteral("127.0.0.1"), {QStringLiteral("CORVANTA: interface=eth0 ip=8.8.4.4")}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new home and a restarted log for each row keep the lines of earlier rows out of the
        // comparison. The home comes first, so the log opens inside it.
        TempHome home;
        LogService::initSync();
        FakeInterfaceLister lister;
        for (const auto &[name, addresses] : row.interfaces)
            lister.add(name, addresses);
        if (row.fails)
            lister.fail();
        EXPECT_EQ(choosePairingAddress(&lister), row.chosen);
        QStringList logged;
        for (const QString &line : logFileLines()) {
            // Cuts off whatever the log puts before the message, so the expected lines need no
            // time stamp.
            const qsizetype at = line.indexOf(QStringLiteral("CORVANTA: interface="));
            if (at >= 0)
                logged << line.mid(at);
        }
        EXPECT_EQ(logged, row.logged);
        LogService::resetForTesting();
    }
}

// The QR content: compact, its four keys in order, the port a number.
TEST(PairingQrContentTest, CompactKeysInOrder)
{
    // Sixty-four characters, the length of a SHA-256 value in hex.
    const QString fp(64, QLatin1Char('a'));
    EXPECT_EQ(pairingQrContent(QStringLiteral("192.168.1.7"), 54323, QStringLiteral("123456"), fp),
        QByteArray(R"({"ip":"192.168.1.7","port":54323,"code":"123456","fp":")") + fp.toLatin1() + "\"}");
}

namespace {

// The two ports tell who answered and which of the asking sockets was answered.
struct Pong {
    QByteArray payload;
    quint16 fromPort = 0;
    quint16 toPort = 0;
};

// Sends each payload from a socket of its own at once, then collects every answer that
// arrives within the limit, with the port it came from and the port it went to.
QList<Pong> pingAll(quint16 port, const QList<QByteArray> &payloads, int limitMs = 400)
{
    QList<Pong> pongs;
    std::vector<int> sockets;
    std::vector<quint16> ports;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (const QByteArray &payload : payloads) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays zero, so the system picks a free one at bind and getsockname reads it
        // back for the Pong entries.
        sockaddr_in self{};
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
        socklen_t length = sizeof self;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length);
        sockets.push_back(fd);
        ports.push_back(ntohs(self.sin_port));
        ::sendto(fd, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Each arrival starts the wait again, so a second answer to the same ping would be
        // collected too. This is what lets a test claim that exactly one came.
        pollfd p{sockets[i], POLLIN, 0};
        // The first socket waits the whole limit; the others only for what is already there.
        while (::poll(&p, 1, i == 0 ? limitMs : 50) > 0) {
            // Larger than any UDP payload, so an answer is not cut short.
            QByteArray buffer(65536, Qt::Uninitialized);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(
                sockets[i], buffer.data(), size_t(buffer.size()), 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                break;
            pongs.append({buffer.left(qsizetype(n)), ntohs(from.sin_port), ports[i]});
        }
        ::close(sockets[i]);
    }
    return pongs;
}

class DiscoveryTest : public PhoneTest {
protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        part = makePart();
        runTask(part->startListeners());
        // Issued twice for the same id: the second token replaces the first, which leaves oldToken
        // as a once valid token that must now be refused.
        oldToken = part->issueDeviceToken(QStringLiteral("D"), QStringLiteral("Phone"));
        token = part->issueDeviceToken(QStringLiteral("D"), QStringLiteral("Phone"));
    }
    void TearDown() override
    {
        part.reset();
        PhoneTest::TearDown();
    }
    QList<Pong> ping(const QList<QByteArray> &payloads)
    {
        const quint16 port = part->server().discoveryPort();
        // pingAll blocks in poll, so it runs beside the event loop, which has to read the ping and
        // send the pong meanwhile.
        return besideLoop([&] { return pingAll(port, payloads); });
    }
    QByteArray validPing() const
    {
        return QByteArray::fromStdString(
            Json{{"type", "corvanta_ping"}, {"device_id", "D"}, {"token", token.toStdString()}}.dump());
    }

    std::unique_ptr<PhonePart> part;
    QString oldToken;
    QString token;
};

} // namespace

// A paired phone's ping gets one compact pong from the discovery port to the port it
// came from; pings sent together are each answered.
TEST_F(DiscoveryTest, PairedPhoneGetsOnePong)
{
    const QByteArray expected = QByteArray::fromStdString(
        Json{{"type", "corvanta_pong"}, {"deviceName", QSysInfo::machineHostName().toStdString()}}.dump());
    const QList<Pong> one = ping({validPing()});
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].payload, expected);
    EXPECT_EQ(one[0].fromPort, part->server().discoveryPort());

    const QList<Pong> three = ping({validPing(), validPing(), validPing()});
    ASSERT_EQ(three.size(), 3);
    // Three pongs sent to one port would leave a single entry here; three entries show that each
    // ping got its own answer.
    QSet<quint16> answered;
    for (const Pong &pong : three) {
        EXPECT_EQ(pong.payload, expected);
        answered.insert(pong.toPort);
    }
    EXPECT_EQ(answered.size(), 3);
    // An answered ping does not count as phone activity.
    EXPECT_FALSE(part->lastPhoneActivityAt());
}

// Anything but a paired phone's ping with its current token is met with silence and
// leaves no log line.
TEST_F(DiscoveryTest, EverythingElseIsSilent)
{
    const QStringList logBefore = logLines();
    // Most rows differ from a valid ping in one respect, so each shows one check at work. In the
    // ill-formed row the byte C3 opens a two-byte character that 28 cannot complete, while the
    // token is the current one.
    const struct {
        const char *name;
        QByteArray payload;
    } rows[] = {
        {"an older token",
            QByteArray::fromStdString(
                Json{{"type", "corvanta_ping"}, {"device_id", "D"}, {"token", oldToken.toStdString()}}.dump())},
        {"no credentials", R"({"type":"corvanta_ping"})"},
        {"type in other case",
            QByteArray::fromStdString(
                Json{{"type", "Corvanta_ping"}, {"device_id", "D"}, {"token", token.toStdString()}}.dump())},
        {"no type", QByteArray::fromStdString(Json{{"device_id", "D"}, {"token", token.toStdString()}}.dump())},
        {"id of another type",
            QByteArray::fromStdString(
                Json{{"type", "corvanta_ping"}, {"device_id", 5}, {"token", token.toStdString()}}.dump())},
        {"a JSON array", "[\"corvanta_ping\"]"},
        {"random bytes", QByteArray::fromHex("8f00ff13a7c4d2e90b")},
        {"ill-formed UTF-8 in a string",
            QByteArray(R"({"type":"corvanta_ping","device_id":"D)") + "\xC3\x28" + QByteArray(R"(","token":")")
                + token.toLatin1() + "\"}"},
        {"empty", QByteArray()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Silence can only be seen by waiting: each row takes the full 400 ms, about 3.6 s for the
        // nine.
        EXPECT_TRUE(ping({row.payload}).isEmpty());
    }
    EXPECT_EQ(logLines(), logBefore);
    EXPECT_FALSE(part->lastPhoneActivityAt());
}
