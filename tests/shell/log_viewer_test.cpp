#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "shell/home_commands.h"
#include "shell/log_export.h"
#include "shell/log_viewer.h"
#include "update_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QByteArray numberedLines(int count, const QByteArray &end = "\n")
{
    QByteArray bytes;
    for (int i = 1; i <= count; ++i)
        bytes += "line " + QByteArray::number(i) + end;
    return bytes;
}

QString joinedLines(int from, int to)
{
    QStringList lines;
    for (int i = from; i <= to; ++i)
        lines << QStringLiteral("line %1").arg(i);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// The last 150 lines, whatever ends them; a final line break opens no empty line.
TEST(ReadLastLines, LinesAndTheirEnds)
{
    QTemporaryDir dir;
    const struct {
        const char *name;
        QByteArray bytes;
        QString expected;
    } rows[] = {
        {"150 lines", numberedLines(150), joinedLines(1, 150)},
        {"151 lines", numberedLines(151), joinedLines(2, 151)},
        {"no final break", numberedLines(3).chopped(1), joinedLines(1, 3)},
        {"CRLF", numberedLines(151, "\r\n"), joinedLines(2, 151)},
        {"CR", numberedLines(151, "\r"), joinedLines(2, 151)},
        {"mixed", "a\r\nb\rc\nd", QStringLiteral("a\nb\nc\nd")},
        {"empty lines kept", "a\n\n\nb\n", QStringLiteral("a\n\n\nb")},
        {"empty file", QByteArray(), QString()},
        {"UTF-8", "città\nè\n", QStringLiteral("città\nè")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.filePath(QString::fromLatin1(row.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.bytes);
        file.close();
        EXPECT_EQ(readLastLines(path, 150), row.expected);
    }
    EXPECT_EQ(readLastLines(dir.filePath(QStringLiteral("missing")), 150), QString());
    EXPECT_EQ(readLastLines(dir.path(), 150), QString()) << "a folder reads as nothing";
}

// A long log is read from its end; a character cut by a block boundary comes back whole.
TEST(ReadLastLines, LongLogFromItsEnd)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvanta.log"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray filler = QByteArray(999, 'x') + '\n';
    for (int i = 0; i < 50'000; ++i)
        file.write(filler);
    // 150 lines of 1,000 bytes; the "è" of the line that crosses the last 64 KiB
    // boundary has its two bytes on either side of it.
    QByteArray tail;
    QStringList expected;
    for (int i = 0; i < 150; ++i) {
        QByteArray line = "tail " + QByteArray::number(i).rightJustified(3, '0') + ' ';
        line += QByteArray(990 - line.size(), 'y');
        tail += line + "\n";
    }
    const qsizetype split = tail.size() - 65536; // first byte after the boundary
    tail[split - 1] = char(0xC3);
    tail[split] = char(0xA8);
    for (const QByteArray &line : tail.split('\n')) {
        if (!line.isEmpty())
            expected << QString::fromUtf8(line);
    }
    file.write(tail);
    file.close();

    const QString text = readLastLines(path, 150);
    EXPECT_EQ(text, expected.join(QLatin1Char('\n')));
    EXPECT_TRUE(text.contains(QStringLiteral("è")));
}

namespace {

// A controller with the log in its temporary home; viewer, notices and opened folders recorded.
class LogViewerTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        m_viewer = setLogViewerPresenter([this](QObject *, const LogViewerContent &content) { viewers << content; });
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices << notice->text;
        });
        platform::setFileManagerService(&fileManager);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        make().start();
    }
    void TearDown() override
    {
        ControllerTest::TearDown();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        platform::setFileManagerService(nullptr);
        setNoticePresenter({});
        setLogViewerPresenter(m_viewer);
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
    }
    void stopLog() { LogService::resetForTesting(); }
    QString logPath() const { return home.supportFolder() + QStringLiteral("/corvanta.log"); }
    QByteArray read(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void exportAt(const QDateTime &local)
    {
        clock.setEpochMs(local.toMSecsSinceEpoch());
        runTask(controller->exportLog());
        // The reveal runs beside the export.
        spinUntil([] { return false; }, 50);
    }

    QList<LogViewerContent> viewers;
    QStringList notices;
    RecordingFileManager fileManager;
    OpenedUrls opened;

private:
    LogViewerPresenter m_viewer;
};

const QDateTime kExportTime(QDate(2025, 3, 14), QTime(9, 7, 12));
const QString kExportName = QStringLiteral("corvanta_log_20250314_0907.log");

} // namespace

// The viewer shows the log's last lines under its title, or "(log empty)" without a log.
TEST_F(LogViewerTest, ViewerShowsTheLastLines)
{
    log(QStringLiteral("[TEST] ultima riga"));
    runTask(controller->showLogViewer());
    ASSERT_EQ(viewers.size(), 1);
    EXPECT_EQ(viewers[0].title, QStringLiteral("Diagnostic log (last 150 lines)"));
    EXPECT_EQ(viewers[0].closeLabel, QStringLiteral("Close"));
    EXPECT_TRUE(viewers[0].text.endsWith(QStringLiteral("[TEST] ultima riga"))) << viewers[0].text.toStdString();

    QFile::remove(logPath());
    runTask(controller->showLogViewer());
    stopLog();
    runTask(controller->showLogViewer());
    ASSERT_EQ(viewers.size(), 3);
    EXPECT_EQ(viewers[1].text, QStringLiteral("(log empty)")) << "file removed";
    EXPECT_EQ(viewers[2].text, QStringLiteral("(log empty)")) << "no log file";
}

// The folder button opens the log's folder, and does nothing without a log file.
TEST_F(LogViewerTest, OpenLogFolder)
{
    EXPECT_EQ(controller->logFilePath(), logPath());
    runTask(controller->openLogFolder());
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0].toLocalFile(), home.supportFolder());

    stopLog();
    EXPECT_EQ(controller->logFilePath(), QString());
    runTask(controller->openLogFolder());
    EXPECT_EQ(opened.urls.size(), 1);
}

// The export copies the log to the desktop under the minute's name, shows it and says so.
TEST_F(LogViewerTest, ExportToTheDesktop)
{
    const QString desktop = home.makeDir(QStringLiteral("Desktop"));
    log(QStringLiteral("[TEST] prima"));
    exportAt(kExportTime);
    const QString target = desktop + QLatin1Char('/') + kExportName;
    EXPECT_EQ(read(target), read(logPath()));
    EXPECT_EQ(notices, QStringList{QStringLiteral("Log copied to Desktop: ") + kExportName});
    EXPECT_EQ(fileManager.shown, QStringList{target});

    // Twice in one minute: one file, the later content.
    log(QStringLiteral("[TEST] seconda"));
    exportAt(kExportTime.addSecs(40));
    EXPECT_EQ(QDir(desktop).entryList(QDir::Files | QDir::Hidden), QStringList{kExportName});
    EXPECT_TRUE(read(target).contains("[TEST] seconda"));
    EXPECT_FALSE(read(logPath()).contains("corvanta_log_")) << "the export logs nothing";
}

// The desktop is the one the user's folder settings name.
TEST_F(LogViewerTest, ExportFollowsTheUserDesktop)
{
    home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n");
    const QString desktop = home.makeDir(QStringLiteral("Scrivania"));
    exportAt(kExportTime);
    EXPECT_TRUE(QFile::exists(desktop + QLatin1Char('/') + kExportName));
    EXPECT_EQ(notices, QStringList{QStringLiteral("Log copied to Desktop: ") + kExportName});
}

// Without a desktop folder or a log, the export fails with a notice alone.
TEST_F(LogViewerTest, ExportFailures)
{
    const QByteArray before = read(logPath());
    exportAt(kExportTime);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith(QStringLiteral("Could not export the log: ")));
    EXPECT_GT(notices[0].size(), QStringLiteral("Could not export the log: ").size()) << "with the system's text";
    EXPECT_TRUE(fileManager.shown.isEmpty());
    EXPECT_EQ(read(logPath()), before) << "no log line";

    home.makeDir(QStringLiteral("Desktop"));
    stopLog();
    exportAt(kExportTime);
    EXPECT_EQ(notices.last(), QStringLiteral("Could not export the log: log non trovato"));
    EXPECT_TRUE(QDir(home.path() + QStringLiteral("/Desktop")).isEmpty());
    EXPECT_TRUE(fileManager.shown.isEmpty());
}

// The tools menu's export is this export.
TEST_F(LogViewerTest, ExportCommandExports)
{
    const QString desktop = home.makeDir(QStringLiteral("Desktop"));
    clock.setEpochMs(kExportTime.toMSecsSinceEpoch());
    HomeCommands commands(*controller);
    runTask(commands.dialogs().exportLog());
    EXPECT_TRUE(QFile::exists(desktop + QLatin1Char('/') + kExportName));
}

// A copy that fails part-way leaves an earlier export as it was.
TEST(CopyLogFile, FailedCopyKeepsTheEarlierFile)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("export.log"));
    QFile earlier(target);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier export");
    earlier.close();

    EXPECT_TRUE(copyLogFile(dir.filePath(QStringLiteral("missing.log")), target).has_value());
    EXPECT_TRUE(copyLogFile(dir.path(), target).has_value()) << "a folder is no log";
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("earlier export"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("export.log")});
    EXPECT_EQ(
        logExportFileName(QDateTime(QDate(2025, 1, 2), QTime(3, 4))), QStringLiteral("corvanta_log_20250102_0304.log"));
}
