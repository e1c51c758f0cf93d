#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <sys/stat.h>

#include "safety/copy_proof.h"
#include "safety/integrity_fixture.h"
#include "safety/verify_run.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QByteArray kF = QByteArrayLiteral("F as taken");
const QByteArray kFEdited = QByteArrayLiteral("F edited in place");
const QByteArray kH = QByteArrayLiteral("H as taken");
const QByteArray kK = QByteArrayLiteral("K as taken");

QStringList summaryLines(const QList<CopyIssue> &issues)
{
    const VerifySummary summary = verifySummary(lookupAppLocalizations(QStringLiteral("en")), issues);
    QStringList lines;
    if (summary.allIntact)
        lines << QStringLiteral("intact");
    for (const VerifySummaryRow &row : summary.rows) {
        lines << row.text;
        if (!row.names.isEmpty())
            lines << row.names;
    }
    lines << QStringLiteral("fixable %1").arg(summary.fixable);
    return lines;
}

} // namespace

// The catalogue of the check's main case: F good on A and edited on B with a phone copy
// naming a HOME file; G gone from A; H edited on A with a phone copy; K edited on A
// alone; L on the unplugged C; M on D, whose disk left its empty mount folder behind.
class IntegrityCaseTest : public IntegrityTest {
protected:
    void SetUp() override
    {
        IntegrityTest::SetUp();
        a = std::make_unique<FixtureTree>(mountDisk(QStringLiteral("A"), QStringLiteral("AAA")));
        b = std::make_unique<FixtureTree>(mountDisk(QStringLiteral("B"), QStringLiteral("BBB")));
        addVolume(1, QStringLiteral("AAA"), QStringLiteral("/Photos"), false, a->root());
        addVolume(2, QStringLiteral("BBB"), QStringLiteral("/Backup"), true, b->root());
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, serial_number, scan_from, is_backup, type) "
                            "VALUES (3, 'C', '/', 'CCC', '/Photos', 0, 0)"));
        QDir().mkpath(base(QStringLiteral("D")));
        addVolume(4, QStringLiteral("DDD"), QStringLiteral(""), false, base(QStringLiteral("D")));

        hashF = bytesFingerprint(kF);
        fOnA = a->file(QStringLiteral("Photos/2021/f.jpg"), kF);
        fOnB = b->file(QStringLiteral("Backup/Pictures/f.jpg"), kFEdited);
        homeFile = home.writeFile(QStringLiteral("Documents/x.docx"), QByteArrayLiteral("not F"));
        const qint64 f = addFile(hashF, QStringLiteral("f.jpg"));
        addCopy(f, QStringLiteral("AAA"), QStringLiteral("2021/f.jpg"), 1);
        fCopyOnB = addCopyWithStatus(f, QStringLiteral("BBB"), QStringLiteral("Pictures/f.jpg"), 2, 0);
        addCopyWithStatus(f, QStringLiteral("phone-1"), homeFile, std::nullopt, 1);

        gOnA = a->path(QStringLiteral("Photos/2021/g.jpg"));
        const qint64 g = addFile(bytesFingerprint("G"), QStringLiteral("g.jpg"));
        addCopy(g, QStringLiteral("AAA"), QStringLiteral("2021/g.jpg"), 1);

        hOnA = a->file(QStringLiteral("Photos/2021/h.jpg"), QByteArrayLiteral("H edited"));
        const qint64 h = addFile(bytesFingerprint(kH), QStringLiteral("h.jpg"));
        hCopyOnA = addCopyWithStatus(h, QStringLiteral("AAA"), QStringLiteral("2021/h.jpg"), 1, 1);
        addCopyWithStatus(h, QStringLiteral("phone-1"), QStringLiteral("/DCIM/Camera/h.jpg"), std::nullopt, 1);

        kOnA = a->file(QStringLiteral("Photos/2021/k.jpg"), QByteArrayLiteral("K edited"));
        const qint64 k = addFile(bytesFingerprint(kK), QStringLiteral("k.jpg"));
        addCopy(k, QStringLiteral("AAA"), QStringLiteral("2021/k.jpg"), 1);

        addCopy(
            addFile(bytesFingerprint("L"), QStringLiteral("l.jpg")), QStringLiteral("CCC"), QStringLiteral("l.jpg"), 3);
        addCopy(
            addFile(bytesFingerprint("M"), QStringLiteral("m.jpg")), QStringLiteral("DDD"), QStringLiteral("m.jpg"), 4);
    }

    std::unique_ptr<FixtureTree> a;
    std::unique_ptr<FixtureTree> b;
    QString hashF, fOnA, fOnB, gOnA, hOnA, kOnA, homeFile;
    qint64 fCopyOnB = 0;
    qint64 hCopyOnA = 0;
};

// Only copies on their own mounted disks are tested; every finding is logged, listed
// with its action and recorded as a file issue in catalogue order.
TEST_F(IntegrityCaseTest, CheckTestsOnlyMountedComputerCopies)
{
    const QList<CopyIssue> issues = verify();

    QStringList found;
    for (const CopyIssue &issue : issues)
        found << issue.name + QLatin1Char(' ') + repairActionText(issue.action());
    EXPECT_EQ(found,
        (QStringList{QStringLiteral("f.jpg _RepairAction.repair"), QStringLiteral("g.jpg _RepairAction.lost"),
            QStringLiteral("h.jpg _RepairAction.reRequest"), QStringLiteral("k.jpg _RepairAction.lost")}));
    EXPECT_EQ(issues.value(0).path, fOnB);
    EXPECT_EQ(issues.value(0).goodPath, fOnA);
    EXPECT_EQ(this->found, (QList<qsizetype>{1, 2, 3, 4}));
    // C's and D's rows count, the phone copies do not; only the mounted ones are tested.
    EXPECT_EQ(total, 7);
    EXPECT_EQ(done, 5);

    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ FILE MANCANTE: g.jpg  path=") + gOnA));
    const QString mismatch = QStringLiteral("⚠️ IMPRONTA ERRATA: f.jpg\n  path=") + fOnB
        + QStringLiteral("\n  attesa=") + hashF.left(8) + QStringLiteral(" trovata=")
        + bytesFingerprint(kFEdited).left(8);
    QFile logFile(home.supportFolder() + QStringLiteral("/corvanta.log"));
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(logFile.readAll()).contains(mismatch));
    for (const QString &line : log) {
        EXPECT_FALSE(line.contains(homeFile)) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("l.jpg")) || line.contains(QStringLiteral("m.jpg")))
            << line.toStdString();
    }

    EXPECT_EQ(summaryLines(issues),
        (QStringList{QStringLiteral("1 copies repairable from a good copy on disk"),
            QStringLiteral("1 files to request from the device"),
            QStringLiteral("2 files with no good copy (1 missing, 1 wrong fingerprint):"),
            QStringLiteral("• g.jpg\n• k.jpg (fingerprint)"), QStringLiteral("fixable 2")}));
    EXPECT_EQ(issueKeys(),
        (QStringList{QStringLiteral("f.jpg:hashMismatch"), QStringLiteral("g.jpg:fileMissing"),
            QStringLiteral("h.jpg:hashMismatch"), QStringLiteral("k.jpg:hashMismatch")}));
    EXPECT_EQ(storedIssues().value(1).path, gOnA);
}

// Proceed keeps the user's edit in the Trash, restores the good bytes through a
// checked write and empties the re-requested copy's row; the paths are held.
TEST_F(IntegrityCaseTest, ProceedTrashesEditsAndRestoresGoodBytes)
{
    const QList<CopyIssue> issues = verify();
    EXPECT_EQ(apply(issues), 2);

    EXPECT_EQ(bytesAt(fOnB), kF);
    EXPECT_EQ(bytesAt(trashFiles() + QStringLiteral("/f.jpg")), kFEdited);
    EXPECT_EQ(rows(QStringLiteral("SELECT status, path FROM copies WHERE id = %1").arg(fCopyOnB)),
        QStringList{QStringLiteral("0|Pictures/f.jpg")});
    EXPECT_FALSE(onDisk(hOnA));
    EXPECT_EQ(bytesAt(trashFiles() + QStringLiteral("/h.jpg")), QByteArrayLiteral("H edited"));
    EXPECT_EQ(rows(QStringLiteral("SELECT status, path FROM copies WHERE id = %1").arg(hCopyOnA)),
        QStringList{QStringLiteral("2|")});
    EXPECT_EQ(filesUnder(b->root()), QStringList{QStringLiteral("Backup/Pictures/f.jpg")});
    EXPECT_EQ(issueKeys(),
        (QStringList{QStringLiteral("g.jpg:fileMissing"), QStringLiteral("h.jpg:hashMismatch"),
            QStringLiteral("k.jpg:hashMismatch")}));
    EXPECT_TRUE(holds.contains(fOnB));
    EXPECT_TRUE(holds.contains(hOnA));
}

// Proceed proves each finding again: a copy restored meanwhile is counted and left, a
// good copy that changed or a stranger disk at the root moves nothing, and a write
// failing halfway leaves the edit in the Trash and no temporary file.
TEST_F(IntegrityCaseTest, ProceedActsOnlyOnWhatItProvesAgain)
{
    enum class Before {
        restored,
        goodChanged,
        otherDisk,
        writeFails
    };
    const struct {
        const char *name;
        Before before;
    } cases[] = {{"restored first", Before::restored}, {"good copy changed", Before::goodChanged},
        {"other disk at B's root", Before::otherDisk}, {"write fails", Before::writeFails}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(trashFiles() + QStringLiteral("/f.jpg"));
        QFile::remove(home.path() + QStringLiteral("/.local/share/Trash/info/f.jpg.trashinfo"));
        b->file(QStringLiteral("Backup/Pictures/f.jpg"), kFEdited);
        a->file(QStringLiteral("Photos/2021/f.jpg"), kF);
        QList<CopyIssue> issues = verify();
        issues = {issues.value(0)};
        writer = {};
        switch (c.before) {
        case Before::restored:
            b->file(QStringLiteral("Backup/Pictures/f.jpg"), kF);
            break;
        case Before::goodChanged:
            a->file(QStringLiteral("Photos/2021/f.jpg"), QByteArrayLiteral("F changed on A"));
            break;
        case Before::otherDisk:
            disks.unmount(base(QStringLiteral("B")));
            break;
        case Before::writeFails:
            writer = [](int fd, const char *data, qint64 count) -> qint64 {
                if (::write(fd, data, std::size_t(std::min<qint64>(count, 3))) < 0)
                    return -1;
                errno = ENOSPC;
                return -1;
            };
            break;
        }
        const qsizetype logBefore = logMessages().size();

        const qint64 applied = runTask(retroApply(services(), issues, {}));

        const QStringList newLines = logMessages().mid(logBefore);
        const bool errorLogged = std::any_of(newLines.begin(), newLines.end(),
            [](const QString &line) { return line.startsWith(QStringLiteral("[retroApply] errore su f.jpg: ")); });
        switch (c.before) {
        case Before::restored:
            EXPECT_EQ(applied, 1);
            EXPECT_FALSE(errorLogged);
            EXPECT_EQ(bytesAt(fOnB), kF);
            EXPECT_FALSE(onDisk(trashFiles() + QStringLiteral("/f.jpg")));
            EXPECT_FALSE(issueKeys().contains(QStringLiteral("f.jpg:hashMismatch")));
            break;
        case Before::goodChanged:
        case Before::otherDisk:
            EXPECT_EQ(applied, 0);
            EXPECT_TRUE(errorLogged);
            EXPECT_EQ(bytesAt(fOnB), kFEdited);
            EXPECT_FALSE(onDisk(trashFiles() + QStringLiteral("/f.jpg")));
            break;
        case Before::writeFails:
            EXPECT_EQ(applied, 0);
            EXPECT_TRUE(errorLogged);
            EXPECT_FALSE(onDisk(fOnB));
            EXPECT_EQ(bytesAt(trashFiles() + QStringLiteral("/f.jpg")), kFEdited);
            EXPECT_TRUE(filesUnder(b->root()).isEmpty());
            EXPECT_TRUE(issueKeys().contains(QStringLiteral("f.jpg:hashMismatch")));
            break;
        }
        if (c.before == Before::otherDisk)
            mountDisk(QStringLiteral("B"), QStringLiteral("BBB"));
        runTask(executeSql(*db, QStringLiteral("UPDATE settings SET value = '[]' WHERE key = 'file_issues'")));
    }
}

// Eleven lost files list ten names and the rest as a count.
TEST(VerifySummary, ElevenLostListTenNames)
{
    QList<CopyIssue> issues;
    for (int i = 1; i <= 11; ++i) {
        CopyIssue issue;
        issue.name = QStringLiteral("n%1").arg(i);
        issue.missing = true;
        issues << issue;
    }
    const QStringList lines = summaryLines(issues);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("11 files with no good copy:"));
    EXPECT_EQ(lines[1].count(QStringLiteral("• ")), 10);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("• n10\n… and 1 more")));
    EXPECT_EQ(lines[2], QStringLiteral("fixable 0"));
}

// A catalogue of phone copies only: nothing counts, and a clean check clears the
// integrity entries of earlier checks but keeps the thumbnail entries.
TEST_F(IntegrityTest, PhoneOnlyCatalogueIsIntactAndClearsOldFindings)
{
    const qint64 id = addFile(bytesFingerprint("P"), QStringLiteral("p.jpg"));
    addCopy(id, QStringLiteral("phone-1"), QStringLiteral("/DCIM/p.jpg"), std::nullopt);
    const SettingsStore settings(*db);
    runTask(addFileIssue(settings, *db, QStringLiteral("h1"), QStringLiteral("a"), {}, QStringLiteral("fileMissing")));
    runTask(addFileIssue(settings, *db, QStringLiteral("h2"), QStringLiteral("b"), {}, QStringLiteral("hashMismatch")));
    runTask(addFileIssue(settings, *db, QStringLiteral("h3"), QStringLiteral("c"), {}, QStringLiteral("pregenFail")));

    VerifyRun run([this] { return services(); });
    runTask(run.runVerify());

    ASSERT_TRUE(run.results().has_value());
    EXPECT_TRUE(run.results()->isEmpty());
    EXPECT_EQ(run.totalCount(), 0);
    EXPECT_EQ(summaryLines(*run.results()), (QStringList{QStringLiteral("intact"), QStringLiteral("fixable 0")}));
    EXPECT_EQ(issueKeys(), QStringList{QStringLiteral("c:pregenFail")});
}

namespace {

QDialog *openVerifyDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("verifyDialog") && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

QString titleOf(QDialog *dialog)
{
    const auto *title = dialog ? dialog->findChild<QLabel *>(QStringLiteral("verifyTitle")) : nullptr;
    return title ? title->text() : QString();
}

} // namespace

// The check belongs to the safety part: closing the dialog leaves it running and its
// issues are still written; a dialog opened meanwhile shows it, then its summary, and
// after Proceed the summary with what was fixed.
TEST_F(IntegrityCaseTest, DialogClosedMidCheckLeavesTheCheckRunning)
{
    runTask(safety().showVerifyDialog());
    QDialog *dialog = openVerifyDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(controller->map().hideMapWebView());
    const AppLocalizations &t = currentTexts();
    EXPECT_EQ(titleOf(dialog), QStringLiteral("☝ ") + t.integrityCheckText());
    auto *start = dialog->findChild<QPushButton *>(QStringLiteral("verifyStart"));
    ASSERT_NE(start, nullptr);
    start->click();
    ASSERT_TRUE(safety().verifyRun().running());
    dialog->reject();
    EXPECT_FALSE(controller->map().hideMapWebView());
    ASSERT_TRUE(spinUntil([] { return openVerifyDialog() == nullptr; }));

    runTask(safety().showVerifyDialog());
    QDialog *again = openVerifyDialog();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(titleOf(again), t.integrityCheckInProgressText());
    ASSERT_TRUE(spinUntil([this] { return !safety().verifyRun().running(); }));
    EXPECT_EQ(titleOf(again), t.integritySummaryTitleText());
    auto *proceed = again->findChild<QPushButton *>(QStringLiteral("verifyProceed"));
    ASSERT_NE(proceed, nullptr);
    EXPECT_EQ(proceed->text(), QStringLiteral("🔧 ") + t.proceedFixFilesText(2));
    const auto *lost = again->findChild<QLabel *>(QStringLiteral("verifyLostNames"));
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->textFormat(), Qt::PlainText);
    EXPECT_EQ(storedIssues().size(), 4);

    // Proceed: the summary comes back saying what the repair did, and offers it no more.
    proceed->click();
    ASSERT_TRUE(spinUntil([this] { return safety().verifyRun().applied() && !safety().verifyRun().applying(); }));
    ASSERT_TRUE(spinUntil([&] { return again->findChild<QLabel *>(QStringLiteral("verifyFixed")) != nullptr; }));
    const auto *fixed = again->findChild<QLabel *>(QStringLiteral("verifyFixed"));
    EXPECT_EQ(fixed->text(),
        QStringLiteral("\u2714 ") + t.filesFixedText(safety().verifyRun().appliedCount(), 2));
    EXPECT_EQ(again->findChild<QPushButton *>(QStringLiteral("verifyProceed")), nullptr);
    EXPECT_NE(again->findChild<QPushButton *>(QStringLiteral("verifyClose")), nullptr);
    again->reject();
    ASSERT_TRUE(spinUntil([] { return openVerifyDialog() == nullptr; }));
    EXPECT_FALSE(safety().verifyRun().results().has_value());
}

namespace {

// A photo big enough that its fingerprint reads only its head and tail.
QByteArray bigPhoto(char seed)
{
    QByteArray bytes(700'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(seed + i * 7 + i / 251);
    return bytes;
}

QByteArray flippedAt(QByteArray bytes, qsizetype offset)
{
    bytes[offset] = char(bytes[offset] ^ 0x5a);
    return bytes;
}

} // namespace

// The check reads whole files: the first check records each file's digest, a later one
// finds a byte changed in the middle (the fingerprint still equal) as damage, Proceed
// restores it from a copy proven whole and records the digest again; a repair whose only
// source is itself damaged in the middle is refused and moves nothing.
TEST_F(IntegrityTest, DamageInTheMiddleIsFoundAndNeverCopied)
{
    const QString aRoot = mountDisk(QStringLiteral("A"), QStringLiteral("AAA"));
    const QString bRoot = mountDisk(QStringLiteral("B"), QStringLiteral("BBB"));
    FixtureTree a(aRoot);
    FixtureTree b(bRoot);
    addVolume(1, QStringLiteral("AAA"), QStringLiteral("/Photos"), false, aRoot);
    addVolume(2, QStringLiteral("BBB"), QStringLiteral("/Backup"), true, bRoot);
    const QByteArray photo = bigPhoto('p');
    const QString hash = bytesFingerprint(photo);
    ASSERT_EQ(bytesFingerprint(flippedAt(photo, 600'000)), hash);
    const QString onA = a.file(QStringLiteral("Photos/p.jpg"), photo);
    const QString onB = b.file(QStringLiteral("Backup/Pictures/p.jpg"), photo);
    const qint64 id = addFile(hash, QStringLiteral("p.jpg"));
    addCopy(id, QStringLiteral("AAA"), QStringLiteral("p.jpg"), 1);
    const qint64 copyOnB = addCopyWithStatus(id, QStringLiteral("BBB"), QStringLiteral("Pictures/p.jpg"), 2, 0);

    EXPECT_TRUE(verify().isEmpty());
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(DISTINCT digest), COUNT(*) FROM copy_digests")),
        QStringList{QStringLiteral("1|2")});

    b.file(QStringLiteral("Backup/Pictures/p.jpg"), flippedAt(photo, 600'000));
    QList<CopyIssue> issues = verify();
    ASSERT_EQ(issues.size(), 1);
    EXPECT_EQ(issues[0].path, onB);
    EXPECT_EQ(issues[0].goodPath, onA);
    EXPECT_FALSE(issues[0].missing);
    EXPECT_EQ(issues[0].action(), RepairAction::repair);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("⚠️ CONTENUTO ERRATO: p.jpg")).size() == 1);
    EXPECT_EQ(issueKeys(), QStringList{QStringLiteral("p.jpg:hashMismatch")});

    // The only good copy is damaged in the middle before Proceed: nothing moves.
    a.file(QStringLiteral("Photos/p.jpg"), flippedAt(photo, 300'000));
    EXPECT_EQ(apply(issues), 0);
    EXPECT_EQ(bytesAt(onB), flippedAt(photo, 600'000));
    EXPECT_FALSE(onDisk(trashFiles() + QStringLiteral("/p.jpg")));
    EXPECT_EQ(logMessages().filter(QStringLiteral("[retroApply] errore su p.jpg: nessuna copia buona")).size(), 1);

    // With both damaged, no copy is good: the check lists the file as lost.
    issues = verify();
    ASSERT_EQ(issues.size(), 2);
    EXPECT_EQ(issues[0].action(), RepairAction::lost);
    EXPECT_EQ(issues[1].action(), RepairAction::lost);

    // A's good bytes back: Proceed restores B from them, the edit goes to the Trash.
    a.file(QStringLiteral("Photos/p.jpg"), photo);
    issues = verify();
    ASSERT_EQ(issues.size(), 1);
    EXPECT_EQ(apply(issues), 1);
    EXPECT_EQ(bytesAt(onB), photo);
    EXPECT_EQ(bytesAt(trashFiles() + QStringLiteral("/p.jpg")), flippedAt(photo, 600'000));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM copy_digests WHERE copy_id = %1").arg(copyOnB)),
        QStringList{QStringLiteral("1")});
    EXPECT_TRUE(verify().isEmpty());
}

// Copies that disagree with no digest ever recorded prove nothing: the majority is the
// file, a tie leaves every copy unproven and nothing is repaired from either.
TEST_F(IntegrityTest, FirstCheckTakesTheCopiesAgreement)
{
    const QString aRoot = mountDisk(QStringLiteral("A"), QStringLiteral("AAA"));
    FixtureTree a(aRoot);
    addVolume(1, QStringLiteral("AAA"), QStringLiteral("/Photos"), false, aRoot);
    const QByteArray photo = bigPhoto('q');
    const qint64 id = addFile(bytesFingerprint(photo), QStringLiteral("q.jpg"));
    a.file(QStringLiteral("Photos/1/q.jpg"), photo);
    a.file(QStringLiteral("Photos/2/q.jpg"), flippedAt(photo, 500'000));
    addCopy(id, QStringLiteral("AAA"), QStringLiteral("1/q.jpg"), 1);
    addCopy(id, QStringLiteral("AAA"), QStringLiteral("2/q.jpg"), 1);

    QList<CopyIssue> issues = verify();
    ASSERT_EQ(issues.size(), 2);
    EXPECT_TRUE(issues[0].undecided && issues[1].undecided);
    EXPECT_EQ(issues[0].action(), RepairAction::lost);
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM copy_digests")), QStringList{QStringLiteral("0")});

    a.file(QStringLiteral("Photos/3/q.jpg"), photo);
    addCopy(id, QStringLiteral("AAA"), QStringLiteral("3/q.jpg"), 1);
    issues = verify();
    ASSERT_EQ(issues.size(), 1);
    EXPECT_EQ(issues[0].path, a.path(QStringLiteral("Photos/2/q.jpg")));
    EXPECT_EQ(issues[0].action(), RepairAction::repair);
}
