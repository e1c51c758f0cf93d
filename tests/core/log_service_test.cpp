/*
 * Checks the shape of log entries, escaping, start-up, rotation and writing from several threads.
 * The file tests start the service with initSync in a temporary home, send it text through log,
 * Qt's message functions or a failing task, and then look at the resulting file. The service keeps
 * state for the whole process, so the fixture resets it around each test. The format functions are
 * also checked directly with a fixed time.
 */
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/detached.h"
#include "core/log_service.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"

using namespace corvanta;
using corvanta::testing::TempHome;

namespace {

class LogServiceTest : public ::testing::Test {
protected:
    void SetUp() override { LogService::resetForTesting(); }
    void TearDown() override { LogService::resetForTesting(); }

    // Gives the file's lines with the header at index 0, or an empty list if the file cannot be
    // opened. Empty lines are skipped, which also drops the piece after the final line break.
    QStringList lines() const
    {
        QFile file(home.supportFolder() + QStringLiteral("/corvanta.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Built before SetUp and destroyed after TearDown, so both resets run while the temporary home
    // exists.
    TempHome home;
};

// Captures the text after the time and its two blanks. An indented continuation line does not
// match, because it does not start with a digit.
const QRegularExpression kLinePattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  (.*)$"));

} // namespace

// The header and each line carry the exact shapes the log viewer reads.
TEST_F(LogServiceTest, WritesHeaderThenTimeStampedLines)
{
    // The folder must be missing at first, so that the test shows initSync creating it.
    ASSERT_TRUE(QFileInfo(home.supportFolder()).exists() == false);
    LogService::initSync();
    log(QStringLiteral("[Scan] Avvio 3 da /media/u/Foto"));
    const QStringList all = lines();
    ASSERT_EQ(all.size(), 2);
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^=== Corvanta avviato \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.(\\d{3}|\\d{6}) ===$"))
                    .match(all[0])
                    .hasMatch())
        << all[0].toStdString();
    const auto match = kLinePattern.match(all[1]);
    ASSERT_TRUE(match.hasMatch()) << all[1].toStdString();
    EXPECT_EQ(match.captured(1), QStringLiteral("[Scan] Avvio 3 da /media/u/Foto"));
    EXPECT_EQ(LogService::logFile(), home.supportFolder() + QStringLiteral("/corvanta.log"));
}

// Text from outside cannot forge entries: what follows a line break is indented (an entry
// starts with its time), other control characters are written escaped.
TEST_F(LogServiceTest, ControlCharactersAreEscaped)
{
    LogService::initSync();
    const struct {
        QString message;
        QString written;
    } rows[] = {
        {QStringLiteral("cr\rtab\tesc\x1b[31m"), QStringLiteral("cr\\rtab\\tesc\\u001b[31m")},
        {QStringLiteral("sep") + QChar(0x2028) + QStringLiteral("del") + QChar(0x7f),
            QStringLiteral("sep\\u2028del\\u007f")},
        {QStringLiteral("Perché C:\\Foto è così"), QStringLiteral("Perché C:\\Foto è così")},
    };
    for (const auto &row : rows)
        log(row.message);
    const QStringList all = lines();
    // One header plus one line per row; a break that slipped through would raise the count.
    ASSERT_EQ(all.size(), 1 + int(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto match = kLinePattern.match(all[qsizetype(i) + 1]);
        ASSERT_TRUE(match.hasMatch()) << all[qsizetype(i) + 1].toStdString();
        EXPECT_EQ(match.captured(1), rows[i].written);
    }

    // The second line imitates a complete entry. With two blanks put before it, it can no longer
    // match kLinePattern.
    log(QStringLiteral("Inserito: a.jpg\n2026-01-01 00:00:00  [Fake] b\n  path=/x"));
    const QStringList more = lines().mid(all.size());
    EXPECT_EQ(more.size(), 3);
    EXPECT_TRUE(more.value(0).endsWith(QStringLiteral("Inserito: a.jpg")));
    // Already indented continuation lines keep their own indent.
    EXPECT_EQ(more.mid(1), (QStringList{QStringLiteral("  2026-01-01 00:00:00  [Fake] b"), QStringLiteral("  path=/x")}));
}

// A Qt message of several lines (the web engine's set-up report) lands as one line.
TEST_F(LogServiceTest, QtMessagesOfSeveralLinesLandAsOne)
{
    LogService::initSync();
    // Line breaks become " | ", empty lines vanish and each piece loses its outer blanks, while
    // inner ones stay, as in "*  disable-gpu".
    qInfo("qt.webenginecontext:\n\nGL Type: disabled\n  Surface Type: OpenGL\n\nInit Parameters:\n  *  "
          "disable-gpu");
    const QStringList all = lines();
    ASSERT_EQ(all.size(), 2);
    const auto match = kLinePattern.match(all[1]);
    ASSERT_TRUE(match.hasMatch()) << all[1].toStdString();
    EXPECT_EQ(match.captured(1), QStringLiteral("qt.webenginecontext: | GL Type: disabled | Surface Type: OpenGL | "
                                                "Init Parameters: | *  disable-gpu"));
}

// The header shows microseconds only when there are any beyond the milliseconds.
TEST(LogFormat, HeaderAndLineShapes)
{
    // The second argument is the microseconds past the milliseconds, padded to three digits: 535
    // ms and 7 give ".535007".
    const QDateTime when(QDate(2025, 3, 14), QTime(15, 9, 26, 535));
    EXPECT_EQ(formatLogHeader(when, 123), QStringLiteral("=== Corvanta avviato 2025-03-14T15:09:26.535123 ===\n"));
    EXPECT_EQ(formatLogHeader(when, 0), QStringLiteral("=== Corvanta avviato 2025-03-14T15:09:26.535 ===\n"));
    EXPECT_EQ(formatLogHeader(when, 7), QStringLiteral("=== Corvanta avviato 2025-03-14T15:09:26.535007 ===\n"));
    // The break stays raw here, so the indenting seen in the file is not done by formatLogLine.
    EXPECT_EQ(formatLogLine(when, QStringLiteral("a\nb")), QStringLiteral("2025-03-14 15:09:26  a\nb\n"));
}

TEST_F(LogServiceTest, SecondInitWritesNoSecondHeader)
{
    LogService::initSync();
    LogService::initSync();
    log(QStringLiteral("x"));
    // One header and the line "x".
    EXPECT_EQ(lines().size(), 2);
}

// Logging before initSync must be harmless to the caller, and the text must not turn up once the
// file is opened.
TEST_F(LogServiceTest, LineBeforeInitDoesNotReachTheFile)
{
    log(QStringLiteral("early"));
    LogService::initSync();
    for (const QString &line : lines())
        EXPECT_FALSE(line.endsWith(QStringLiteral("early")));
}

// Rotation happens only above 5,242,880 bytes.
TEST_F(LogServiceTest, RotationBoundary)
{
    struct Case {
        qint64 size;
        bool rotated;
    };
    // The limit is 5 * 1024 * 1024 bytes: a file of exactly that size stays, one byte more
    // rotates.
    for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
        // Without this, the second round's initSync would count as a repeated call in the same
        // process.
        LogService::resetForTesting();
        QFile::remove(home.supportFolder() + QStringLiteral("/corvanta.old.log"));
        home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta.log"), QByteArray(c.size, 'a'));
        home.writeFile(QStringLiteral(".local/share/Corvanta/corvanta.old.log"), "older");
        LogService::initSync();
        const QFileInfo current(home.supportFolder() + QStringLiteral("/corvanta.log"));
        const QFileInfo old(home.supportFolder() + QStringLiteral("/corvanta.old.log"));
        if (c.rotated) {
            // The full file has replaced the "older" one, and the new log is small because it
            // holds little beyond the header.
            EXPECT_EQ(old.size(), c.size);
            EXPECT_LT(current.size(), 200);
        } else {
            // Five bytes is the length of "older", so the old file is untouched and the header was
            // appended to the current one.
            EXPECT_EQ(old.size(), 5);
            EXPECT_GT(current.size(), c.size);
        }
    }
}

// Workers log too: every line arrives whole, none interleaved, Qt warnings included.
TEST_F(LogServiceTest, ConcurrentWritersGiveWholeLines)
{
    LogService::initSync();
    constexpr int kThreads = 4;
    constexpr int kLines = 10000;
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Copies t, since the loop changes it while the threads run.
        threads << QThread::create([t] {
            for (int i = 0; i < kLines; ++i)
                log(QStringLiteral("[T%1] riga %2 fine").arg(t).arg(i));
            qWarning("avviso dal thread %d", t);
        });
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        // A QThread must have finished before it is deleted, and the file may be read only once
        // every writer is done.
        thread->wait();
        delete thread;
    }
    const QStringList all = lines();
    int counted = 0;
    int warnings = 0;
    const QRegularExpression body(QStringLiteral("^\\[T\\d\\] riga \\d+ fine$"));
    // Starts at 1 to skip the header. A torn or mixed line fails one of the patterns, and a lost
    // one shows in the totals, 40,000 lines and 4 warnings.
    for (int i = 1; i < all.size(); ++i) {
        const auto m = kLinePattern.match(all[i]);
        ASSERT_TRUE(m.hasMatch()) << all[i].toStdString();
        if (body.match(m.captured(1)).hasMatch())
            ++counted;
        else if (m.captured(1).startsWith(QStringLiteral("avviso dal thread")))
            ++warnings;
        else
            FAIL() << all[i].toStdString();
    }
    EXPECT_EQ(counted, kThreads * kLines);
    EXPECT_EQ(warnings, kThreads);
}

namespace {
QCoro::Task<> throwingTask()
{
    // The inner task finishes without suspending, so the error is already stored in the task when
    // runDetached receives it. The test can therefore read the log without running an event loop.
    co_await QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
    throw std::runtime_error("compito fallito");
}
} // namespace

TEST_F(LogServiceTest, DetachedTaskErrorIsLoggedAsUncaught)
{
    LogService::initSync();
    runDetached(throwingTask());
    const QStringList all = lines();
    // The header, the error and at least one line of stack.
    ASSERT_GE(all.size(), 3);
    EXPECT_TRUE(all[1].endsWith(QStringLiteral("  UNCAUGHT: compito fallito"))) << all[1].toStdString();
    EXPECT_TRUE(all[2].contains(QStringLiteral("  STACK: ")));
}
