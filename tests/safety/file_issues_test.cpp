/*
 * Exercises the stored list of file problems and the re-request of a damaged file against a real
 * catalogue database. The list lives as JSON text under one settings key, so an add or a remove
 * has to read, change and rewrite the whole of it; the first two tests check the outcome both
 * through the parsed entries and through the raw text. The last test walks one file through three
 * states in order, each relying on the rows and disk files the state before it left: one intact
 * copy, no intact copy within reach, and a database that refuses updates.
 */
#include <QRegularExpression>

#include <algorithm>

#include "safety/file_issue_batch.h"
#include "safety/integrity_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QString stored(const std::shared_ptr<CatalogueDatabase> &db)
{
    const SettingsStore settings(*db);
    return runTask(settings.getLocalSetting(*db, settingsKey::fileIssues)).value_or(QStringLiteral("<none>"));
}

} // namespace

// The store keeps one entry per fingerprint and reason, reads anything unreadable as
// empty, and writes its keys in the fixed order with a zone-less six-digit time.
TEST_F(IntegrityTest, FileIssueStoreRules)
{
    const SettingsStore settings(*db);
    // Every issue added here is named "n", so entries can differ only by fingerprint, reason and
    // path.
    const auto add = [&](const char *hash, const char *reason, const char *path = "") {
        runTask(addFileIssue(settings, *db, QString::fromUtf8(hash), QStringLiteral("n"), QString::fromUtf8(path),
            QString::fromUtf8(reason)));
    };
    // Shows the fingerprint, not the name as issueKeys() does, because the names here are all
    // equal. The order is that of the stored list, so the comparisons also check ordering.
    const auto keys = [this] {
        QStringList out;
        for (const FileIssue &issue : storedIssues())
            out << issue.hash + QLatin1Char(':') + issue.reason;
        return out;
    };
    // The steps capture by reference and run later, in the loop below, once the stored text has
    // been prepared for their case.
    const struct {
        const char *name;
        const char *before; // stored text, or null for none
        std::function<void()> step;
        QStringList expected;
    } cases[] = {
        {"same hash and reason twice", nullptr,
            [&] {
                add("h", "fileMissing");
                add("h", "fileMissing");
            },
            {QStringLiteral("h:fileMissing")}},
        {"another reason", nullptr,
            [&] {
                add("h", "fileMissing");
                add("h", "hashMismatch");
            },
            {QStringLiteral("h:fileMissing"), QStringLiteral("h:hashMismatch")}},
        {"empty hash", nullptr, [&] { add("", "fileMissing"); }, {}},
        {"several in one write keep their order, once each", nullptr,
            [&] {
                add("g", "fileMissing");
                const auto issue = [](const char *hash, const char *reason) {
                    return FileIssue{QString::fromUtf8(hash), QStringLiteral("n"), QString::fromUtf8(reason), {}, {}};
                };
                // "g" with fileMissing is already stored, so of the five issues passed the second
                // repeats the store, the third has no fingerprint and the fifth repeats the first.
                // Only "h" and "k" are appended, after "g", in the order given.
                runTask(addFileIssues(settings, *db,
                    {issue("h", "hashMismatch"), issue("g", "fileMissing"), issue("", "fileMissing"),
                        issue("k", "fileMissing"), issue("h", "hashMismatch")}));
            },
            {QStringLiteral("g:fileMissing"), QStringLiteral("h:hashMismatch"), QStringLiteral("k:fileMissing")}},
        {"stored object", "{}", [&] { add("h", "pregenFail"); }, {QStringLiteral("h:pregenFail")}},
        {"stored garbage", "oops", [&] { add("h", "pregenFail"); }, {QStringLiteral("h:pregenFail")}},
        {"remove takes every reason", nullptr,
            [&] {
                add("h", "pregenFail");
                add("h", "hashMismatch");
                add("g", "fileMissing");
                runTask(removeFileIssue(settings, *db, QStringLiteral("h")));
            },
            {QStringLiteral("g:fileMissing")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so entries left by the previous case would otherwise show
        // up in this one's result.
        runTask(settings.deleteLocalSetting(*db, settingsKey::fileIssues));
        if (c.before) {
            runTask(settings.setLocalSetting(*db, settingsKey::fileIssues, QString::fromUtf8(c.before)));
            // "{}" is valid JSON but not a list, and "oops" does not parse at all. Both have to
            // read as no issues before the step runs, and the add that follows must still succeed
            // and replace the text.
            EXPECT_TRUE(storedIssues().isEmpty());
        }
        c.step();
        EXPECT_EQ(keys(), c.expected);
    }

    // Starts from an absent setting again, so the list holds exactly one entry with a path and one
    // without.
    runTask(settings.deleteLocalSetting(*db, settingsKey::fileIssues));
    add("h", "fileMissing", "/media/A/x.jpg");
    add("g", "pregenFail");
    // The ordered variant keeps keys as they stand in the text; plain nlohmann::json would sort
    // them and hide a change in the written order.
    const nlohmann::ordered_json list = nlohmann::ordered_json::parse(stored(db).toStdString());
    ASSERT_EQ(list.size(), 2U);
    std::vector<std::string> order;
    for (const auto &item : list[0].items())
        order.push_back(item.key());
    EXPECT_EQ(order, (std::vector<std::string>{"hash", "name", "reason", "ts", "path"}));
    // An empty path is left out of the object altogether, not written as an empty string.
    EXPECT_FALSE(list[1].contains("path"));
    // Anchored at both ends, so a trailing "Z" or an offset such as "+01:00" fails, as does a
    // fraction of three digits. "2024-05-01T10:20:30.123456" would match.
    const QRegularExpression ts(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}$"));
    EXPECT_TRUE(ts.match(QString::fromStdString(list[0]["ts"].get<std::string>())).hasMatch());
}

// An add and a remove started together both land; the guide's actions reach the store.
TEST_F(IntegrityTest, FileIssueOperationsDoNotLoseEachOther)
{
    const SettingsStore settings(*db);
    runTask(addFileIssue(settings, *db, QStringLiteral("old"), QStringLiteral("o"), {}, QStringLiteral("fileMissing")));
    // A QCoro task starts running when it is created, so both operations are under way before
    // either is waited for. If each rewrote the list from its own earlier reading, the later write
    // would bring "old" back or drop "new".
    QCoro::Task<> adding
        = addFileIssue(settings, *db, QStringLiteral("new"), QStringLiteral("n"), {}, QStringLiteral("pregenFail"));
    QCoro::Task<> removing = removeFileIssue(settings, *db, QStringLiteral("old"));
    runTask(std::move(adding));
    runTask(std::move(removing));
    // issueKeys() shows the name, so "n" here is the entry whose fingerprint is "new".
    EXPECT_EQ(issueKeys(), QStringList{QStringLiteral("n:pregenFail")});

    runTask(safety().addFileIssue(QStringLiteral("x"), QStringLiteral("x"), {}, QStringLiteral("hashMismatch")));
    // An empty fingerprint must dismiss nothing: the entries "new" and "x" are both still there in
    // the count below.
    runTask(safety().dismissFileIssue(QString()));
    EXPECT_EQ(runTask(safety().loadFileIssues()).size(), 2);
    runTask(safety().dismissFileIssue(QStringLiteral("x")));
    EXPECT_EQ(issueKeys(), QStringList{QStringLiteral("n:pregenFail")});
    runTask(safety().clearFileIssues());
    // Clearing removes the setting itself; a stored empty list would read "[]" here.
    EXPECT_EQ(stored(db), QStringLiteral("<none>"));
}

// Re-request: damaged computer copies go to the Trash and the rows of those and of the
// phone's copy are emptied; an intact copy stops it; an unplugged disk's copy stays.
TEST_F(IntegrityTest, ReRequestTrashesOnlyProvedCopies)
{
    FixtureTree a(mountDisk(QStringLiteral("A"), QStringLiteral("AAA")));
    FixtureTree b(mountDisk(QStringLiteral("B"), QStringLiteral("BBB")));
    addVolume(1, QStringLiteral("AAA"), QStringLiteral("/Photos"), false, a.root());
    addVolume(2, QStringLiteral("BBB"), QStringLiteral("/Backup"), true, b.root());
    // With no mount root this volume stays unplugged, so a copy on it can be neither checked nor
    // moved.
    addVolume(3, QStringLiteral("CCC"), QStringLiteral("/Photos"), false, std::nullopt);
    const QByteArray bytes = QByteArrayLiteral("R as taken");
    // Taken from the undamaged bytes, so a copy counts as intact only while its content still
    // gives this fingerprint.
    const QString hash = bytesFingerprint(bytes);
    const qint64 id = addFile(hash, QStringLiteral("r.jpg"));
    addCopy(id, QStringLiteral("AAA"), QStringLiteral("r.jpg"), 1);
    addCopy(id, QStringLiteral("BBB"), QStringLiteral("r.jpg"), 2);
    addCopy(id, QStringLiteral("phone-1"), QStringLiteral("/DCIM/r.jpg"), std::nullopt);
    const QString onA = a.file(QStringLiteral("Photos/r.jpg"), bytes);
    const QString onB = b.file(QStringLiteral("Backup/r.jpg"), QByteArrayLiteral("R damaged on B"));
    // Ordering by id gives the rows in the order they were added, each as "status|path".
    const auto copyRows = [this] { return rows(QStringLiteral("SELECT status, path FROM copies ORDER BY id")); };

    // One intact copy: nothing changes.
    runTask(reRequestFile(services(), hash));
    // The intact copy on the first disk is enough to stop the request, so the damaged one on the
    // backup disk is not moved either.
    EXPECT_TRUE(
        logMessages().contains(QStringLiteral("[reRequest] copia integra presente, nessuna richiesta: ") + onA));
    EXPECT_EQ(bytesAt(onB), QByteArrayLiteral("R damaged on B"));
    EXPECT_EQ(copyRows(),
        (QStringList{QStringLiteral("1|r.jpg"), QStringLiteral("1|r.jpg"), QStringLiteral("1|/DCIM/r.jpg")}));

    // Both damaged, and a third copy on the unplugged C.
    a.file(QStringLiteral("Photos/r.jpg"), QByteArrayLiteral("R damaged on A"));
    // Only the row exists; no file is written for it.
    addCopy(id, QStringLiteral("CCC"), QStringLiteral("r.jpg"), 3);
    runTask(reRequestFile(services(), hash));
    EXPECT_FALSE(onDisk(onA));
    EXPECT_FALSE(onDisk(onB));
    EXPECT_EQ(filesUnder(trashFiles()).size(), 2);
    // The rows are kept, not deleted: status goes from 1 to 2 and the path is emptied for both
    // disks and the phone. The fourth row, on the unplugged disk, is unchanged. The backup disk
    // gets no exemption here, unlike in a "PC only" delete.
    EXPECT_EQ(copyRows(),
        (QStringList{QStringLiteral("2|"), QStringLiteral("2|"), QStringLiteral("2|"), QStringLiteral("1|r.jpg")}));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[reRequest] copia non verificabile, lasciata: r.jpg")));
    EXPECT_TRUE(holds.contains(onA) && holds.contains(onB));

    // A failing update is logged.
    exec(QStringLiteral("CREATE TRIGGER no_update BEFORE UPDATE ON copies BEGIN SELECT RAISE(ABORT, 'bloccato'); END"));
    // The trigger blocks updates only, so this insert still works. The first three rows are
    // already emptied, and the new phone row is one the next request has to update.
    addCopy(id, QStringLiteral("phone-2"), QStringLiteral("/DCIM/r2.jpg"), std::nullopt);
    // The database error must not come out of the task: an exception here would fail the test, and
    // the log line is the only trace expected.
    runTask(reRequestFile(services(), hash));
    const QStringList log = logMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("[reRequest] errore: ")) && line.contains(QStringLiteral("bloccato"));
    }));
}
