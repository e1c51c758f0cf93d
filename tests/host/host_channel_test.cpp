/*
 * Exercises the host channel by method name, as its callers do, and checks both the reply and what
 * is left on disk. The trash, the autostart entry and the written files all live under the
 * temporary home given by the fixture. The last test closes the circle: it switches the login item
 * on, parses the entry that was written, starts the real program from it and reads the report that
 * program leaves.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include "host/host_channel.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"

using namespace corvanta;
using corvanta::host::HostChannel;
using corvanta::testing::TempHomeTest;

namespace {

// Unwraps a reply that must be a successful Bool. The type is checked as well as the value,
// because QVariant::toBool would also turn a number or a string into a bool. A mismatch is
// recorded as a failure but the test goes on with the converted value.
bool boolReply(const ChannelReply &reply)
{
    EXPECT_EQ(reply.kind, ChannelReply::Kind::Success);
    EXPECT_EQ(reply.value.typeId(), QMetaType::Bool);
    return reply.value.toBool();
}

} // namespace

class HostChannelTest : public TempHomeTest { };

// The handler serves its four names exactly; anything else is not implemented.
TEST_F(HostChannelTest, MethodTable)
{
    HostChannel channel(true, QStringLiteral("/usr/bin/corvanta"));
    // The reply repeats the flag given to the constructor; the second channel below, built with
    // false, answers false.
    EXPECT_TRUE(boolReply(channel.invoke(QStringLiteral("launchedAtLogin"), {})));
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("isLoginItemEnabled"), {})));
    // Near misses: wrong case at the start, wrong case throughout, an unknown name and an empty
    // one. Matching must be exact for all of them to be refused.
    for (const char *name : {"LaunchedAtLogin", "movetotrash", "openFile", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(channel.invoke(QString::fromLatin1(name), {}).kind, ChannelReply::Kind::NotImplemented);
    }
    HostChannel notLogin(false, QStringLiteral("/usr/bin/corvanta"));
    // An argument that launchedAtLogin has no use for doesn't change its answer.
    EXPECT_FALSE(boolReply(notLogin.invoke(QStringLiteral("launchedAtLogin"), QStringLiteral("x"))));
}

TEST_F(HostChannelTest, MoveToTrashMovesARealFileWithItsInfo)
{
    HostChannel channel(false, {});
    const QString file = home.writeFile(QStringLiteral("Pictures/a.jpg"), "jpeg");
    EXPECT_TRUE(boolReply(channel.invoke(QStringLiteral("moveToTrash"), file)));
    EXPECT_FALSE(QFileInfo::exists(file));
    const QString trash = home.path() + QStringLiteral("/.local/share/Trash");
    EXPECT_TRUE(QFileInfo::exists(trash + QStringLiteral("/files/a.jpg")));
    // The desktop trash keeps each file beside an info record of the same name plus .trashinfo,
    // which lets a file manager restore it, so both halves are checked.
    EXPECT_TRUE(QFileInfo::exists(trash + QStringLiteral("/info/a.jpg.trashinfo")));
}

TEST_F(HostChannelTest, MoveToTrashRefusesBadArguments)
{
    HostChannel channel(false, {});
    const QString file = home.writeFile(QStringLiteral("keep.txt"), "x");
    // Each bad argument gives a successful reply holding false, not an error reply: a missing
    // path, a number, a null value and a list.
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("moveToTrash"), home.path() + QStringLiteral("/missing"))));
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("moveToTrash"), 42)));
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("moveToTrash"), QVariant())));
    // The list holds the path of a real file, so the check below proves that it wasn't unpacked
    // and trashed.
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("moveToTrash"), QStringList{file})));
    EXPECT_TRUE(QFileInfo::exists(file));
}

// Only the Bool true registers; everything else removes the entry.
TEST_F(HostChannelTest, LoginItemSwitchWritesAndRemovesTheEntry)
{
    // The space in the program path forces the quoting that the Exec check below looks for.
    HostChannel channel(false, QStringLiteral("/opt/Corvanta App/corvanta"));
    EXPECT_TRUE(boolReply(channel.invoke(QStringLiteral("setLoginItemEnabled"), true)));
    EXPECT_TRUE(boolReply(channel.invoke(QStringLiteral("isLoginItemEnabled"), {})));
    const QString entry = home.configHome() + QStringLiteral("/autostart/corvanta.desktop");
    ASSERT_TRUE(QFileInfo::exists(entry));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(
        text.contains(QStringLiteral("Exec=\"/opt/Corvanta App/corvanta\" --minimized --corvanta-login-launch")))
        << text.toStdString();

    // The string "true" would convert to a true Bool, so this shows that the argument's type
    // decides. The entry written above must be gone afterwards.
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("setLoginItemEnabled"), QStringLiteral("true"))));
    EXPECT_FALSE(QFileInfo::exists(entry));
    // The entry is written again so that the null argument has something to remove.
    channel.invoke(QStringLiteral("setLoginItemEnabled"), true);
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("setLoginItemEnabled"), QVariant())));
    EXPECT_FALSE(QFileInfo::exists(entry));
}

TEST_F(HostChannelTest, HiddenEntryCountsAsOff)
{
    HostChannel channel(false, QStringLiteral("/usr/bin/corvanta"));
    // The entry file exists here, so its presence alone can't be what counts as enabled; the
    // Hidden key has to be read.
    home.writeFile(
        QStringLiteral(".config/autostart/corvanta.desktop"), "[Desktop Entry]\nType=Application\nHidden=true\n");
    EXPECT_FALSE(boolReply(channel.invoke(QStringLiteral("isLoginItemEnabled"), {})));
}

// A plain file where the autostart folder should be: the error "login_item".
TEST_F(HostChannelTest, UnwritableAutostartFolderAnswersLoginItemError)
{
    // With a file holding the folder's name, the folder can't be created nor an entry written
    // inside it.
    home.writeFile(QStringLiteral(".config/autostart"), "not a folder");
    HostChannel channel(false, QStringLiteral("/usr/bin/corvanta"));
    const ChannelReply reply = channel.invoke(QStringLiteral("setLoginItemEnabled"), true);
    EXPECT_EQ(reply.kind, ChannelReply::Kind::Error);
    EXPECT_EQ(reply.code, QStringLiteral("login_item"));
    EXPECT_FALSE(reply.message.isEmpty());
}

namespace {

// Splits an Exec value as a desktop launcher does.
QStringList splitExec(QString value)
{
    // Two layers of escaping are undone in order. The key file's own doubling of backslashes goes
    // first, then the quoting rules in the loop. Four backslashes inside quotes become two here
    // and one in the argument.
    value.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    QStringList args;
    QString current;
    bool quoted = false;
    // Tells an argument that has begun from none at all: a pair of quotes with nothing between
    // them still gives an empty argument, while repeated spaces give nothing.
    bool any = false;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so an escaped quote
            // doesn't end the quoted part. A backslash at the very end is kept as it is.
            if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                current += value[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            // Quotes only switch the mode and don't split, so a"b c"d gives the single argument ab
            // cd.
            quoted = any = true;
        } else if (c == QLatin1Char(' ')) {
            if (any || !current.isEmpty())
                args << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    // No space follows the last argument, so it is added here. For "/opt/Corvanta App/corvanta"
    // --minimized the result is two arguments, the first with its space kept.
    if (any || !current.isEmpty())
        args << current;
    return args;
}

} // namespace

// The real program started from its own autostart entry knows it was a login launch,
// and App never sees the marker.
TEST_F(HostChannelTest, AutostartEntryStartsALoginLaunch)
{
    const QString built = QStringLiteral(CORVANTA_BINARY_DIR "/host/corvanta");
    ASSERT_TRUE(QFileInfo::exists(built));
    // The program is copied into a folder with a space in its name, so the path survives only if
    // writing and splitting the entry agree on quoting.
    const QString program = home.makeDir(QStringLiteral("Corvanta App")) + QStringLiteral("/corvanta");
    ASSERT_TRUE(QFile::copy(built, program));
    // The copy must stay executable, or the process below couldn't start.
    QFile::setPermissions(program, QFile::permissions(built));

    HostChannel channel(false, program);
    ASSERT_TRUE(boolReply(channel.invoke(QStringLiteral("setLoginItemEnabled"), true)));
    QFile entry(home.configHome() + QStringLiteral("/autostart/corvanta.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QString exec;
    for (const QString &line : QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("Exec=")))
            exec = line.mid(5);
    // Without an Exec line the value stays empty and gives no arguments, which the size check
    // catches before args[0] is read.
    const QStringList args = splitExec(exec);
    ASSERT_GE(args.size(), 2);
    EXPECT_EQ(args[0], program);

    const QString report = home.path() + QStringLiteral("/report.txt");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("CORVANTA_STARTUP_REPORT"), report);
    process.setProcessEnvironment(env);
    process.start(args[0], args.mid(1));
    ASSERT_TRUE(process.waitForStarted());
    // Waits for content and not just for the file, which can exist before anything has been
    // written to it.
    const bool reported = corvanta::testing::spinUntil([&] { return QFileInfo(report).size() > 0; }, 60000);
    // The program is stopped before the result is asserted, because a failed ASSERT leaves the
    // test at once.
    process.kill();
    process.waitForFinished();
    ASSERT_TRUE(reported);
    QFile reportFile(report);
    ASSERT_TRUE(reportFile.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(reportFile.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("launchedAtLogin=1")));
    EXPECT_TRUE(text.contains(QStringLiteral("--minimized")));
    // The marker was on the command line, as the login answer shows, yet it must be missing from
    // what is reported, while --minimized is still there.
    EXPECT_FALSE(text.contains(QStringLiteral("--corvanta-login-launch")));
}
