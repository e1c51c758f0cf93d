/*
 * Tests the update check from the feed's answer to the package on disk, first through its pure
 * helpers and then as a whole against a local HTTPS server. The whole-flow tests set the server's
 * answers and queue the replies to the dialogs, run a check, then compare the recorded questions,
 * notices, log lines, progress values and files. Server, clock, settings and recorders are shared
 * by the rows of a table, so loops clear what the last row left before they start a check. Replies
 * have to be queued before the check that uses them. Time limits and postponements run on a manual
 * clock, while network traffic needs the event loop to turn, so tests that stop midway have to
 * drive both.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "catalogue/settings_keys.h"
#include "core/detached.h"
#include "update_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QString kOfferTitle = QStringLiteral("New Corvanta version");
const QString kInstallTitle = QStringLiteral("Install the update");
// The running build, b245, is written into this text, the offer text and the expected log lines,
// so a new build number has to be changed in all of them together.
const QString kUpToDate = QStringLiteral("Corvanta è aggiornata (b245).");
const QString kCannotCheck = QStringLiteral("Impossibile controllare gli aggiornamenti in questo momento.");
// Three days in milliseconds: 3 * 24 * 3600 * 1000 = 259'200'000, the unit of the clock's epoch
// time.
constexpr qint64 kThreeDays = 259'200'000;

// Builds an offer as the question recorder holds it: title, a bar, then the body. The build label
// goes in exactly as the feed spells it, and empty notes drop the whole "What's new" block,
// heading included.
QString offerText(const QString &build, const QString &notes = QStringLiteral("Bug fixes"))
{
    return kOfferTitle + QStringLiteral("|Corvanta ") + build + QStringLiteral(" is available (you have b245).")
        + (notes.isEmpty() ? QString() : QStringLiteral("\n\nWhat's new:\n") + notes);
}

} // namespace

// parseBuildNumber keeps ASCII digits only; nothing left, or too many, gives 0.
TEST(ParseBuildNumber, DigitsOnly)
{
    // Digits are joined across whatever separates them, so "release 2.4.6" reads as 246. The last
    // two rows fix the upper edge: the largest signed 64-bit number is still returned, while
    // twenty nines do not fit and give 0 instead of a wrapped or clamped value.
    const struct {
        const char *name;
        QString text;
        qint64 expected;
    } rows[] = {
        {"label", QStringLiteral("b246"), 246},
        {"dotted", QStringLiteral("release 2.4.6"), 246},
        {"empty", QString(), 0},
        {"letters only", QStringLiteral("beta"), 0},
        {"arabic-indic digits", QStringLiteral("b٢٤٦"), 0},
        {"overflow", QStringLiteral("b99999999999999999999"), 0},
        {"largest", QStringLiteral("9223372036854775807"), 9223372036854775807LL},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseBuildNumber(row.text), row.expected);
    }
}

// The body's charset comes from its content type; JSON without one is UTF-8, the rest Latin-1.
TEST(DecodeBody, CharsetByContentType)
{
    // The accented letter takes two bytes in UTF-8, so these 7 bytes are 6 characters when decoded
    // as UTF-8 and 7 when decoded as Latin-1. That difference is what lets each line below tell
    // which charset was used.
    const QByteArray utf8 = QStringLiteral("Novità").toUtf8();
    EXPECT_EQ(decodeBody(utf8, "application/json"), QStringLiteral("Novità"));
    EXPECT_EQ(decodeBody(utf8, "text/plain; charset=utf-8"), QStringLiteral("Novità"));
    EXPECT_EQ(decodeBody(utf8, "text/plain; charset=\"UTF-8\""), QStringLiteral("Novità"));
    EXPECT_EQ(decodeBody(utf8, "text/plain"), QString::fromLatin1(utf8));
    EXPECT_EQ(decodeBody(utf8, ""), QString::fromLatin1(utf8));
    // A charset that is named but unknown gives no text at all; falling back to Latin-1 here would
    // hide the difference between a missing name and a wrong one.
    EXPECT_EQ(decodeBody(utf8, "text/plain; charset=no-such-charset"), std::nullopt);
}

// A package is fetched only from the endpoint, under a plain name, with a full digest.
TEST(PlanPackageDownload, RefusesWhatCouldMislead)
{
    // The port is explicit and not the HTTPS default, so an address without a port means 443 and
    // counts as another origin, as the "default port" row expects.
    const QUrl origin(QStringLiteral("https://127.0.0.1:4443"));
    const QString digest(64, QLatin1Char('a'));
    // Names are judged after percent-decoding: "a%20b.deb" is accepted as "a b.deb", while "%2F",
    // "%5C", "%00" and "%2E%2E" are refused although the raw address shows no slash, backslash,
    // NUL or dots at that place. A digest has to be exactly 64 hexadecimal characters, in either
    // case.
    const struct {
        const char *name;
        QString url;
        QString sha256;
        QString fileName; // empty: refused
    } rows[] = {
        {"plain", QStringLiteral("https://127.0.0.1:4443/pkg/corvanta_246_amd64.deb"), digest,
            QStringLiteral("corvanta_246_amd64.deb")},
        {"upper-case digest", QStringLiteral("https://127.0.0.1:4443/a.deb"), digest.toUpper(),
            QStringLiteral("a.deb")},
        {"encoded name", QStringLiteral("https://127.0.0.1:4443/a%20b.deb"), digest, QStringLiteral("a b.deb")},
        {"http", QStringLiteral("http://127.0.0.1:4443/a.deb"), digest, {}},
        {"other host", QStringLiteral("https://localhost:4443/a.deb"), digest, {}},
        {"other port", QStringLiteral("https://127.0.0.1:4444/a.deb"), digest, {}},
        {"default port", QStringLiteral("https://127.0.0.1/a.deb"), digest, {}},
        {"user info", QStringLiteral("https://x@127.0.0.1:4443/a.deb"), digest, {}},
        {"no name", QStringLiteral("https://127.0.0.1:4443/"), digest, {}},
        {"no path", QStringLiteral("https://127.0.0.1:4443"), digest, {}},
        {"encoded slash", QStringLiteral("https://127.0.0.1:4443/..%2F.bashrc"), digest, {}},
        {"encoded backslash", QStringLiteral("https://127.0.0.1:4443/..%5Ca.deb"), digest, {}},
        {"encoded NUL", QStringLiteral("https://127.0.0.1:4443/a%00.deb"), digest, {}},
        {"dot dot", QStringLiteral("https://127.0.0.1:4443/x/%2E%2E"), digest, {}},
        {"hidden name", QStringLiteral("https://127.0.0.1:4443/.a.deb"), digest, {}},
        {"empty digest", QStringLiteral("https://127.0.0.1:4443/a.deb"), QString(), {}},
        {"63 digits", QStringLiteral("https://127.0.0.1:4443/a.deb"), QString(63, QLatin1Char('a')), {}},
        {"not hex", QStringLiteral("https://127.0.0.1:4443/a.deb"), QString(64, QLatin1Char('g')), {}},
        {"empty url", QString(), digest, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto plan = planPackageDownload(row.url, row.sha256, origin);
        // The result is a variant: a string means the package was refused, a PackagePlan means it
        // may be fetched.
        if (row.fileName.isEmpty()) {
            EXPECT_TRUE(std::holds_alternative<QString>(plan));
        } else {
            ASSERT_TRUE(std::holds_alternative<PackagePlan>(plan));
            EXPECT_EQ(std::get<PackagePlan>(plan).fileName, row.fileName);
            // Compared with the lower-case digest for every accepted row, so the upper-case row
            // also proves that the plan normalises the case. A later comparison of digests can
            // then be a plain one.
            EXPECT_EQ(std::get<PackagePlan>(plan).sha256, digest.toLatin1());
        }
    }
}

// Manual checks always answer; automatic ones speak only when there is something to offer.
TEST_F(UpdateTest, FeedDecidesTheOffer)
{
    // With 245 installed, "2.4.5" reads as 245 and is not newer, while "release 2.4.6" reads as
    // 246 and is offered under its own spelling. Labels that read as 0 can never beat the
    // installed build, so they end like an up-to-date feed and not like a failed check.
    const struct {
        const char *name;
        QByteArray body;
        QString offered; // empty: no offer
    } rows[] = {
        {"newer", feed("b246"), QStringLiteral("b246")},
        {"dotted", feed("release 2.4.6"), QStringLiteral("release 2.4.6")},
        {"same", feed("b245"), {}},
        {"older by digits", feed("2.4.5"), {}},
        {"no build", "{\"notes\":\"x\"}", {}},
        {"overflow", feed("b99999999999999999999"), {}},
        {"other digits", feed("b٢٤٦"), {}},
    };
    for (const auto &row : rows) {
        for (const bool manual : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (manual ? " manual" : " automatic"));
            questions.clear();
            notices.clear();
            // The refusal queued below postpones build 246. Without this reset the automatic round
            // after a manual one, and the "dotted" row after "newer", would stay silent for that
            // reason alone.
            forgetPostponement();
            serveFeed(row.body);
            answers.push_back(say(false));
            // The check is expected to give false here because nothing is thrown out of it; the
            // tests that expect true are those where a wrongly typed key or a failing dialog
            // raises an error that gets through to the caller.
            EXPECT_FALSE(check(manual));
            if (!row.offered.isEmpty()) {
                EXPECT_EQ(questions, QStringList{offerText(row.offered)});
                EXPECT_TRUE(notices.isEmpty());
            } else {
                EXPECT_TRUE(questions.isEmpty());
                EXPECT_EQ(notices, manual ? QStringList{kUpToDate} : QStringList{});
            }
            // Rows without an offer never use their queued reply. Left in place, it would answer
            // the first question of a later round.
            answers.clear();
            EXPECT_FALSE(controller->updateCheckRunning());
        }
    }
}

// The log names the running build and the feed's build, or "?" without one.
TEST_F(UpdateTest, LogsInstalledAndAvailable)
{
    serveFeed(feed("b245"));
    check(false);
    // The second check is manual and its feed is missing, so the single notice expected at the end
    // belongs to it; the automatic one before it found the same build and said nothing.
    server->setAnswer(kUpdateFeedPath, KitAnswer::withStatus(404));
    check(true);
    EXPECT_EQ(updateLines(),
        (QStringList{QStringLiteral("[UPDATE] installata b245, disponibile b245"),
            QStringLiteral("[UPDATE] installata b245, disponibile ?")}));
    EXPECT_EQ(notices, QStringList{kCannotCheck});
}

// Failures of the exchange are logged; another status only leaves no feed.
TEST_F(UpdateTest, FailedChecks)
{
    // The "logged" column separates two kinds of failure. A 404 or 500 is a complete answer that
    // merely holds no feed, while a broken transfer, a body that is not a JSON object, a foreign
    // redirect or an oversized body adds a line giving the reason. The user sees the same notice
    // for both.
    const struct {
        const char *name;
        KitAnswer answer;
        bool logged;
    } rows[] = {
        {"404", KitAnswer::withStatus(404), false},
        {"500", KitAnswer::withStatus(500), false},
        {"array", KitAnswer::json("[1]"), true},
        {"not JSON", KitAnswer::json("x"), true},
        {"cut short",
            [] {
                KitAnswer a = KitAnswer::json(feed("b246"));
                a.sendOnly = 5;
                a.closeAfterPart = true;
                return a;
            }(),
            true},
        {"redirect elsewhere", KitAnswer::redirect("https://localhost:1/x.json"), true},
        // A feed is a few hundred bytes: a longer one is refused as it arrives.
        {"over 64 KiB", KitAnswer::json(feed("b246", QByteArray(70'000, 'n'))), true},
        {"over 64 KiB without a length",
            [] {
                // The body is over 70'000 bytes against a limit of 65'536. With no length
                // announced, the excess can only be noticed by counting the bytes as they come in.
                KitAnswer a = KitAnswer::json(feed("b246", QByteArray(70'000, 'n')));
                a.withLength = false;
                return a;
            }(),
            true},
        {"endless",
            [] {
                // Blanks are legal before a JSON value, so the content gives no reason to stop
                // reading; only the byte limit ends this exchange.
                KitAnswer a = KitAnswer::json(QByteArray(4096, ' '));
                a.endless = true;
                return a;
            }(),
            true},
    };
    for (const auto &row : rows) {
        for (const bool manual : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (manual ? " manual" : " automatic"));
            resetLog();
            notices.clear();
            server->setAnswer(kUpdateFeedPath, row.answer);
            EXPECT_FALSE(check(manual));
            const QStringList lines = updateLines();
            // A logged failure comes before the line with the two builds, which is written in
            // either case: two lines with a failure, one without.
            ASSERT_EQ(lines.size(), row.logged ? 2 : 1);
            if (row.logged) {
                EXPECT_TRUE(lines.first().startsWith(QLatin1String("[UPDATE] controllo fallito: ")))
                    << lines.first().toStdString();
            }
            EXPECT_EQ(lines.last(), QStringLiteral("[UPDATE] installata b245, disponibile ?"));
            EXPECT_EQ(notices, manual ? QStringList{kCannotCheck} : QStringList{});
            EXPECT_TRUE(questions.isEmpty());
        }
    }
}

// No answer within the limit: the whole exchange is timed, not only its silences.
TEST_F(UpdateTest, NoAnswerWithinTheLimit)
{
    // The limit of 300 ms is measured on the manual clock, so only the two advances below may
    // bring it about: 299 must not end the check and one more must.
    setEndpoint(server->origin(), 300);
    KitAnswer silent;
    silent.silent = true;
    server->setAnswer(kUpdateFeedPath, silent);
    auto running = startCheck(true);
    // The request has to reach the server before the clock moves; otherwise the test could pass on
    // an exchange that had not yet been sent.
    ASSERT_TRUE(spinUntil([&] { return server->requestCount(kUpdateFeedPath) == 1; }));
    clock.advance(299);
    // Gives a check that had ended too early the chance to report it before the flag is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(running->done);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return running->done; }));
    EXPECT_EQ(updateLines(),
        (QStringList{QStringLiteral("[UPDATE] controllo fallito: nessuna risposta entro 300 ms"),
            QStringLiteral("[UPDATE] installata b245, disponibile ?")}));
    EXPECT_EQ(notices, QStringList{kCannotCheck});
}

// A server whose certificate nobody vouches for is never believed.
TEST_F(UpdateTest, UntrustedCertificateFails)
{
    serveFeed(feed("b246"));
    // Same server and same feed, but the endpoint's middle field is left empty, so nothing vouches
    // for the server's certificate. The ten-minute limit keeps a time-out from being the cause of
    // the failure, and the newer build in the feed means that believing it would show up as a
    // question.
    setUpdateEndpoint(UpdateEndpoint{server->origin(), {}, 600'000});
    EXPECT_FALSE(check(true));
    const QStringList lines = updateLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.first().startsWith(QLatin1String("[UPDATE] controllo fallito: ")));
    EXPECT_EQ(notices, QStringList{kCannotCheck});
    EXPECT_TRUE(questions.isEmpty());
}

// A build without an endpoint sends nothing and fails the check.
TEST_F(UpdateTest, NoEndpointSendsNothing)
{
    serveFeed(feed("b246"));
    setEndpoint(QUrl(), 600'000);
    EXPECT_FALSE(check(false));
    // Looked at between the two checks, so that the one notice found at the end can only come from
    // the manual check.
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(check(true));
    EXPECT_TRUE(server->requests().isEmpty());
    const QString failed
        = QStringLiteral("[UPDATE] controllo fallito: nessun server degli aggiornamenti in questa build");
    const QString available = QStringLiteral("[UPDATE] installata b245, disponibile ?");
    EXPECT_EQ(updateLines(), (QStringList{failed, available, failed, available}));
    EXPECT_EQ(notices, QStringList{kCannotCheck});
}

// A key present with another type fails the check; the running flag never stays set.
TEST_F(UpdateTest, KeysOfAnotherTypeReachTheCaller)
{
    // A number where a string is expected raises an error that leaves the check, unlike a body
    // that is no JSON object, which is logged and turned into a notice. The flag still has to be
    // cleared on that way out.
    serveFeed("{\"build\":246}");
    EXPECT_TRUE(check(true));
    EXPECT_FALSE(controller->updateCheckRunning());
    EXPECT_TRUE(questions.isEmpty());

    bool runningDuring = false;
    // The build is valid here, so the check goes on to the offer and fails only when it reads the
    // notes. By then the running flag is set and the map may be hidden, and both have to be
    // undone.
    serveFeed("{\"build\":\"b246\",\"notes\":5}");
    // The flag is read while the dialog steps wait on the clock, before the notes are read.
    auto running = startCheck(true);
    // The condition doubles as a probe: it samples the running flag at each turn and remembers
    // whether it was ever set, since the flag is cleared again by the time the check is done.
    ASSERT_TRUE(driveUntil([&] {
        runningDuring = runningDuring || controller->updateCheckRunning();
        return running->done;
    }));
    EXPECT_TRUE(running->error);
    EXPECT_TRUE(runningDuring);
    EXPECT_FALSE(controller->updateCheckRunning());
    EXPECT_FALSE(controller->map().hideMapWebView());
}

// Notes are read in the charset the server names and reach the dialog as they are.
TEST_F(UpdateTest, NotesKeepTheirCharactersAndMarkup)
{
    // The bytes sent are UTF-8 in every row; only the content type changes. The Latin-1 row
    // therefore expects the accented letter to arrive as two wrong characters, which shows that
    // the charset is not guessed from the content. The markup row expects its tag as literal text.
    const struct {
        const char *name;
        QByteArray contentType;
        QString notes;
    } rows[] = {
        {"json", "application/json", QStringLiteral("Novità!")},
        {"utf-8 named", "text/plain; charset=utf-8", QStringLiteral("Novità!")},
        {"latin-1 default", "text/plain", QString::fromLatin1(QStringLiteral("Novità!").toUtf8())},
        {"markup", "application/json", QStringLiteral("<img src=x>")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        questions.clear();
        // All rows offer build 246 through an automatic check, so a postponement kept from one row
        // would silence the next.
        forgetPostponement();
        serveFeed(feed("b246", row.name == std::string("markup") ? "<img src=x>" : QStringLiteral("Novità!").toUtf8()),
            row.contentType);
        EXPECT_FALSE(check(false));
        EXPECT_EQ(questions, QStringList{offerText(QStringLiteral("b246"), row.notes)});
    }
}

// The offer's texts are bounded: long notes and a long build label are cut with an
// ellipsis, whatever the feed holds.
TEST_F(UpdateTest, OfferTextIsBounded)
{
    // The trailing letters do not change the number, so the 204-character label still reads as
    // build 246 and is offered. Both parts are longer than their limits, and the ellipsis is added
    // after the permitted characters, not counted among them.
    const QString notes = QString(10'000, QLatin1Char('n'));
    const QString build = QStringLiteral("b246") + QString(200, QLatin1Char('x'));
    serveFeed(feed(build.toUtf8(), notes.toUtf8()));
    EXPECT_FALSE(check(true));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0],
        offerText(build.left(kOfferBuildChars) + QChar(0x2026), notes.left(kOfferNotesChars) + QChar(0x2026)));
    // The emoji takes two UTF-16 units, which makes the text 4 units long. A cut at 3 would fall
    // inside the pair, so the whole emoji goes and "ab" remains, one unit below the limit.
    EXPECT_EQ(boundedOfferText(QStringLiteral("ab\U0001F600"), 3), QStringLiteral("ab") + QChar(0x2026))
        << "never half a character";
}

// Declining postpones that build for three days for automatic checks only.
TEST_F(UpdateTest, LaterPostponesThatBuild)
{
    serveFeed(feed("b246"));
    const qint64 declinedAt = clock.epochMs();
    answers.push_back(say(false));
    check(false);
    ASSERT_EQ(questions.size(), 1);
    // The number is stored, not the label, so another spelling of the same build is postponed as
    // well.
    EXPECT_EQ(catalogueState.settings.value(settingsKey::macUpdateSnoozeBuild), QStringLiteral("246"));
    // The manual clock moves while the check runs, so the exact moment of the refusal is unknown.
    // It lies between the start and the end of the check, which bounds the stored time from both
    // sides.
    const qint64 until = catalogueState.settings.value(settingsKey::macUpdateSnoozeUntil).toLongLong();
    EXPECT_GE(until, declinedAt + kThreeDays);
    EXPECT_LE(until, clock.epochMs() + kThreeDays);

    check(false);
    EXPECT_EQ(questions.size(), 1) << "postponed";
    EXPECT_TRUE(notices.isEmpty());

    answers.push_back(say(std::nullopt)); // dismissed counts as Later
    check(true);
    EXPECT_EQ(questions.size(), 2) << "a manual check offers anyway";

    // The postponement belongs to one build: 247 differs from the stored 246, so it is offered
    // although the three days are not over.
    serveFeed(feed("b247"));
    check(false);
    EXPECT_EQ(questions.size(), 3) << "a newer build";

    serveFeed(feed("b246"));
    // The offer of 247 may have replaced the stored build, so 246 is put back to make the next
    // check depend on time alone.
    catalogueState.settings.insert(settingsKey::macUpdateSnoozeBuild, QStringLiteral("246"));
    // The clock is set to exactly the stored time, which fixes the edge: at that very millisecond
    // the build is offered again.
    clock.setEpochMs(catalogueState.settings.value(settingsKey::macUpdateSnoozeUntil).toLongLong());
    check(false);
    EXPECT_EQ(questions.size(), 4) << "the postponement has ended";
    EXPECT_FALSE(controller->updateCheckRunning());
}

// Only one offer at a time: a check while one is open, or one whose answer arrives
// after another's offer opened, shows nothing.
TEST_F(UpdateTest, OneOfferAtATime)
{
    // Keeps the first offer open until the completer is completed, so the test decides how long
    // the other checks run against it.
    auto release = std::make_shared<Completer>();
    answers.push_back(say(false, release));
    serveFeed(feed("b246"));
    // Both pass the first test before either answer is in.
    auto automatic = startCheck(false);
    auto manual = startCheck(true);
    // Waits until one offer is open and exactly one check has ended. Either may win the race, so
    // the test does not say which; the loser returns without a question or a notice, even if it is
    // the manual one.
    ASSERT_TRUE(driveUntil([&] { return questions.size() == 1 && automatic->done != manual->done; }));
    // A condition that is never met uses up the whole allowance, which gives a second offer time
    // to appear if there were one. The result is ignored on purpose.
    driveUntil([] { return false; }, 200);
    EXPECT_EQ(questions.size(), 1);
    EXPECT_EQ(server->requestCount(kUpdateFeedPath), 2);
    // The flag belongs to the open offer and must survive the end of the losing check; if the
    // loser cleared it, the check below would get past the guard and ask the server again.
    EXPECT_TRUE(controller->updateCheckRunning());
    EXPECT_TRUE(notices.isEmpty());

    EXPECT_FALSE(check(true)) << "while the offer is open";
    EXPECT_EQ(server->requestCount(kUpdateFeedPath), 2) << "returns before asking";
    EXPECT_EQ(questions.size(), 1);
    EXPECT_TRUE(notices.isEmpty());

    // Has to come before both waits, because the check that owns the offer cannot end while its
    // dialog has no answer.
    release->complete();
    settle(automatic);
    settle(manual);
    EXPECT_FALSE(controller->updateCheckRunning());
    EXPECT_FALSE(controller->map().hideMapWebView());
}

// The map comes back once the offer closes, also when the dialog fails.
TEST_F(UpdateTest, MapShownAgainAfterAThrowingOffer)
{
    serveFeed(feed("b246"));
    QuestionAnswer failing;
    failing.throws = true;
    answers.push_back(failing);
    EXPECT_TRUE(check(true));
    EXPECT_FALSE(controller->map().hideMapWebView());
    EXPECT_FALSE(controller->updateCheckRunning());
    // A dialog that fails is not a refusal, so the build stays free to be offered at the next
    // check.
    EXPECT_FALSE(catalogueState.settings.contains(settingsKey::macUpdateSnoozeBuild));
}

namespace {

// Makes 300'000 predictable bytes, the same at each call, so a test can compare the saved file
// with them. The pattern starts 0, 138, 25 and repeats every 251 bytes.
QByteArray packageBytes()
{
    QByteArray bytes;
    // The product is computed in 64 bits because the last index gives 299'999 * 7919 =
    // 2'375'692'081, which is more than a 32-bit int can hold.
    for (int i = 0; i < 300'000; ++i)
        bytes.append(char((qint64(i) * 7919) % 251));
    return bytes;
}

const QByteArray kPackagePath = "/pkg/corvanta_246_amd64.deb";

} // namespace

// The verified package lands in the download folder, is shown, and Quit ends the program.
TEST_F(UpdateTest, VerifiedPackageInstalledOnQuit)
{
    const QByteArray bytes = packageBytes();
    server->setAnswer(kPackagePath, KitAnswer::text(bytes, "application/octet-stream"));
    serveFeed(packageFeed(kPackagePath, bytes, true));
    // An older file under the same name has to be replaced, not kept beside a numbered copy; the
    // single name expected below checks that.
    home.writeFile(QStringLiteral("Downloads/corvanta_246_amd64.deb"), "an older download");
    // Two replies for two questions in order: the first accepts the offer, the second chooses Quit
    // on the install steps.
    answers.push_back(say(true));
    answers.push_back(say(true));
    EXPECT_FALSE(check(false));

    const QString target = downloads() + QStringLiteral("/corvanta_246_amd64.deb");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 300'000-byte arrays.
    EXPECT_TRUE(file.readAll() == bytes);
    // Read and write for the owner, read for everyone else. Qt reports the current user's rights
    // separately from the owner's, so both sets are listed for a file the user owns.
    EXPECT_EQ(QFileInfo(target).permissions() & 0x7777,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
            | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    EXPECT_EQ(downloadedNames(), QStringList{QStringLiteral("corvanta_246_amd64.deb")}) << "no temporary left";
    EXPECT_EQ(fileManager.shown, QStringList{target});
    ASSERT_EQ(questions.size(), 2);
    EXPECT_TRUE(questions[1].startsWith(kInstallTitle + QLatin1Char('|')));

    // The bar counts in thousandths, so 1000 is the full package. Sorted values with no repeats
    // mean that it only moves forward and is told of a value once.
    ASSERT_EQ(progress.size(), 1);
    EXPECT_EQ(progress[0]->title, QStringLiteral("Downloading corvanta_246_amd64.deb"));
    ASSERT_FALSE(progress[0]->values.isEmpty());
    EXPECT_EQ(progress[0]->values.last(), 1000);
    EXPECT_TRUE(std::is_sorted(progress[0]->values.begin(), progress[0]->values.end()));
    EXPECT_EQ(QSet<int>(progress[0]->values.begin(), progress[0]->values.end()).size(), progress[0]->values.size())
        << "redrawn only on change";
    EXPECT_TRUE(progress[0]->closed);

    EXPECT_TRUE(window.destroyed) << "Quit ends the program";
    EXPECT_TRUE(opened.urls.isEmpty()) << "the package is never opened";
    EXPECT_TRUE(notices.isEmpty());
}

// Later on the install steps ends the offer; a reply without a length is bounded by
// the feed's size, which also drives the bar.
TEST_F(UpdateTest, LaterAfterDownloadWithoutLength)
{
    const QByteArray bytes = packageBytes();
    KitAnswer package = KitAnswer::text(bytes, "application/octet-stream");
    package.withLength = false;
    server->setAnswer(kPackagePath, package);
    serveFeed(packageFeed(kPackagePath, bytes, false, bytes.size()));
    answers.push_back(say(true));
    answers.push_back(say(false));
    EXPECT_FALSE(check(true));

    EXPECT_EQ(downloadedNames(), QStringList{QStringLiteral("corvanta_246_amd64.deb")});
    ASSERT_EQ(progress.size(), 1);
    ASSERT_FALSE(progress[0]->values.isEmpty());
    // The reply announces no length, so the full 1000 can only have been worked out from the size
    // given in the feed.
    EXPECT_EQ(progress[0]->values.last(), 1000);
    EXPECT_EQ(questions.size(), 2);
    EXPECT_FALSE(window.destroyed);
    EXPECT_FALSE(controller->updateCheckRunning());
    EXPECT_FALSE(catalogueState.settings.contains(settingsKey::macUpdateSnoozeBuild)) << "accepting postpones nothing";
}

// Addresses and digests that could mislead are refused before anything is requested.
TEST_F(UpdateTest, RefusedPackagesRequestNothing)
{
    // Well formed but not the digest of anything served here. That is enough, since a row must
    // fail before any package is requested.
    const QByteArray digest(64, 'a');
    const QByteArray port = QByteArray::number(server->port());
    const struct {
        const char *name;
        QByteArray url;
        std::optional<QByteArray> sha256;
    } rows[] = {
        {"http", "http://127.0.0.1:" + port + "/a.deb", digest},
        {"other host", "https://localhost:" + port + "/a.deb", digest},
        {"other port", "https://127.0.0.1:" + QByteArray::number(server->port() + 1) + "/a.deb", digest},
        {"no name", "https://127.0.0.1:" + port + "/", digest},
        {"outside the folder", "https://127.0.0.1:" + port + "/..%2F.bashrc", digest},
        {"hidden", "https://127.0.0.1:" + port + "/.a.deb", digest},
        {"empty digest", "https://127.0.0.1:" + port + "/a.deb", QByteArray()},
        {"no digest", "https://127.0.0.1:" + port + "/a.deb", std::nullopt},
        {"63 digits", "https://127.0.0.1:" + port + "/a.deb", QByteArray(63, 'a')},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        resetLog();
        notices.clear();
        // Written by hand so that a missing digest key and an empty digest stay two different
        // cases.
        serveFeed("{\"build\":\"b246\",\"url\":\"" + row.url + "\""
            + (row.sha256 ? ",\"sha256\":\"" + *row.sha256 + "\"" : QByteArray()) + "}");
        answers.push_back(say(true));
        EXPECT_FALSE(check(true));
        // Proves the refusal came before the network: the feed is the only path the server was
        // asked for.
        for (const KitRequest &request : server->requests())
            EXPECT_EQ(request.path(), QByteArray(kUpdateFeedPath));
        EXPECT_TRUE(downloadedNames().isEmpty());
        // The decoded name in the "outside the folder" row leads from the download folder up into
        // the home folder, so this is where a file would have escaped to.
        EXPECT_FALSE(QFile::exists(home.path() + QStringLiteral("/.bashrc")));
        const QStringList lines = updateLines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[1].startsWith(QLatin1String("[UPDATE] download fallito: "))) << lines[1].toStdString();
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0].startsWith(QLatin1String("Update not downloaded: ")));
        EXPECT_TRUE(progress.isEmpty());
        EXPECT_FALSE(controller->updateCheckRunning());
    }
}

// A failed transfer leaves nothing under the name and an older file as it was.
TEST_F(UpdateTest, FailedTransfersKeepTheOlderFile)
{
    const QByteArray bytes = packageBytes();
    const QByteArray port = QByteArray::number(server->port());
    // Sends 100'000 of the 300'000 bytes and then closes, so the transfer ends with a partial file
    // that has to be thrown away.
    KitAnswer cut = KitAnswer::text(bytes, "application/octet-stream");
    cut.sendOnly = 100'000;
    cut.closeAfterPart = true;
    // The foreign redirect points at the same port and path and differs by host name alone. The
    // mismatch row sends one byte more than the digest covers, and as its feed call passes no
    // size, the digest is what reports it.
    const struct {
        const char *name;
        KitAnswer answer;
        QString error; // empty: any text
    } rows[] = {
        {"redirect elsewhere", KitAnswer::redirect("https://localhost:" + port + kPackagePath), {}},
        {"status 500", KitAnswer::withStatus(500), QStringLiteral("HTTP 500")},
        {"digest mismatch", KitAnswer::text(bytes + "x", "application/octet-stream"),
            QStringLiteral("file scaricato non integro (SHA-256 diverso)")},
        {"closed mid-body", cut, {}},
    };
    const QString older = home.writeFile(QStringLiteral("Downloads/corvanta_246_amd64.deb"), "an older download");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        resetLog();
        notices.clear();
        server->setAnswer(kPackagePath, row.answer);
        serveFeed(packageFeed(kPackagePath, bytes));
        answers.push_back(say(true));
        EXPECT_FALSE(check(true));

        const QStringList lines = updateLines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[1].startsWith(QLatin1String("[UPDATE] download fallito: "))) << lines[1].toStdString();
        if (!row.error.isEmpty()) {
            EXPECT_EQ(lines[1], QStringLiteral("[UPDATE] download fallito: ") + row.error);
        }
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0].startsWith(QLatin1String("Update not downloaded: ")));
        // The old content together with a single name in the folder shows that the new bytes never
        // touch the final name before they are verified.
        QFile file(older);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("an older download"));
        EXPECT_EQ(downloadedNames(), QStringList{QStringLiteral("corvanta_246_amd64.deb")}) << "no temporary left";
        EXPECT_TRUE(fileManager.shown.isEmpty());
        EXPECT_FALSE(controller->updateCheckRunning());
    }
}

// A package never brings more than its length: the feed's, else the reply's; one with
// neither is refused before a byte is kept, and an endless one stops at its size.
TEST_F(UpdateTest, PackageBoundedByItsLength)
{
    const QByteArray bytes = packageBytes();
    const auto answer = [&](bool withLength, bool endless) {
        KitAnswer a = KitAnswer::text(bytes, "application/octet-stream");
        a.withLength = withLength;
        a.endless = endless;
        return a;
    };
    const qint64 size = bytes.size();
    // Where both lengths are known they have to agree, so 300'000 in the reply against 299'999 in
    // the feed is refused. Where the reply gives none, the feed's size works both ways: an endless
    // body is stopped for exceeding it, and a body that ends at 300'000 of 300'010 is reported as
    // incomplete. The messages carry the numbers, so each row also shows which rule refused it.
    const struct {
        const char *name;
        KitAnswer answer;
        std::optional<qint64> feedSize;
        QString error; // empty: downloaded
    } rows[] = {
        {"feed size, reply length", answer(true, false), size, {}},
        {"reply length only", answer(true, false), std::nullopt, {}},
        {"feed size only", answer(false, false), size, {}},
        {"endless, feed size", answer(false, true), size,
            QStringLiteral("pacchetto oltre la lunghezza dichiarata (%1 byte)").arg(size)},
        {"no length anywhere", answer(false, false), std::nullopt,
            QStringLiteral("pacchetto senza lunghezza dichiarata")},
        {"endless, no length anywhere", answer(false, true), std::nullopt,
            QStringLiteral("pacchetto senza lunghezza dichiarata")},
        {"reply longer than the feed says", answer(true, false), size - 1,
            QStringLiteral("lunghezza del pacchetto (%1 byte) diversa da quella del feed (%2 byte)")
                .arg(size)
                .arg(size - 1)},
        {"shorter than the feed says", answer(false, false), size + 10,
            QStringLiteral("pacchetto incompleto (%1 di %2 byte)").arg(size).arg(size + 10)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        resetLog();
        notices.clear();
        questions.clear();
        // Each row starts without a download folder, so a file from a successful row cannot pass
        // for one left behind by a failing row, and the successful rows need the folder to be made
        // again.
        QDir(downloads()).removeRecursively();
        server->setAnswer(kPackagePath, row.answer);
        serveFeed(packageFeed(kPackagePath, bytes, false, row.feedSize));
        answers.push_back(say(true));
        // Only a finished download reaches the install question. A second reply queued for a
        // failing row would be left over and decline the next row's offer.
        if (row.error.isEmpty())
            answers.push_back(say(false));
        EXPECT_FALSE(check(true));
        if (row.error.isEmpty()) {
            EXPECT_EQ(downloadedNames(), QStringList{QStringLiteral("corvanta_246_amd64.deb")});
            EXPECT_TRUE(notices.isEmpty());
        } else {
            EXPECT_TRUE(downloadedNames().isEmpty()) << "no temporary left";
            // Reading by value gives an empty string if the second line is missing, so the
            // comparison fails without an out-of-range access.
            EXPECT_EQ(updateLines().value(1), QStringLiteral("[UPDATE] download fallito: ") + row.error);
            ASSERT_EQ(notices.size(), 1);
            EXPECT_TRUE(notices[0].startsWith(QLatin1String("Update not downloaded: ")));
        }
        EXPECT_FALSE(controller->updateCheckRunning());
    }
}

// Cancel ends a stalled transfer at once: nothing shown, nothing kept, the next check runs.
TEST_F(UpdateTest, CancelEndsAStalledDownload)
{
    const QByteArray bytes = packageBytes();
    // Unlike the cut transfer above, the connection is not closed after the first 100'000 bytes,
    // so without a cancel the download would simply wait.
    KitAnswer stalled = KitAnswer::text(bytes, "application/octet-stream");
    stalled.sendOnly = 100'000;
    server->setAnswer(kPackagePath, stalled);
    serveFeed(packageFeed(kPackagePath, bytes));
    answers.push_back(say(true));
    auto running = startCheck(true);
    // The cancel has to hit a transfer that is under way, so the test waits for the first progress
    // value and then makes sure that the bar is not yet full.
    ASSERT_TRUE(driveUntil([&] { return !progress.isEmpty() && !progress[0]->values.isEmpty(); }));
    EXPECT_LT(progress[0]->values.last(), 1000);

    progress[0]->onCancel();
    // Read before the event loop turns again, so the window has to close within the cancel call
    // itself and not when the transfer has been wound up.
    EXPECT_TRUE(progress[0]->closed) << "closes at once";
    settle(running);
    EXPECT_FALSE(running->error);
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_TRUE(downloadedNames().isEmpty());
    EXPECT_FALSE(controller->updateCheckRunning());
    EXPECT_EQ(updateLines().size(), 1) << "a cancel is not logged";

    // A fresh manual check that answers normally shows that the cancelled one left neither the
    // running flag nor an open offer behind.
    serveFeed(feed("b245"));
    EXPECT_FALSE(check(true));
    EXPECT_EQ(notices, QStringList{kUpToDate});
}

// A redirect on the endpoint's own origin is followed to the package.
TEST_F(UpdateTest, RedirectOnTheSameOriginIsFollowed)
{
    const QByteArray bytes = packageBytes();
    // The redirect target has another file name, which makes visible where the saved name comes
    // from: it stays that of the feed's address, while the bytes come from the target and still
    // have to match the feed's digest.
    server->setAnswer(kPackagePath, KitAnswer::redirect(server->url("/mirror/a.deb").toEncoded()));
    server->setAnswer("/mirror/a.deb", KitAnswer::text(bytes, "application/octet-stream"));
    serveFeed(packageFeed(kPackagePath, bytes));
    answers.push_back(say(true));
    answers.push_back(say(false));
    EXPECT_FALSE(check(true));
    EXPECT_EQ(server->requestCount("/mirror/a.deb"), 1);
    EXPECT_EQ(downloadedNames(), QStringList{QStringLiteral("corvanta_246_amd64.deb")})
        << "named after the feed's address";
    EXPECT_TRUE(notices.isEmpty());
}
