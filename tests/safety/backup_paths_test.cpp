/*
 * Checks the rules that decide where a backed-up file lands, which folders may be mirrored, and
 * how backup runs take turns. The path and mirror tests are tables of plain strings: each row goes
 * through one function and the result is compared, with no disk or catalogue involved. The lock
 * test instead steps through one sequence in which three callers compete, so its statements depend
 * on their order. There a turn lasts as long as its guard exists, and resetting the optional that
 * holds the guard ends it.
 */
#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "safety/backup_paths.h"
#include "safety/backup_run_lock.h"
#include "safety/folder_mirror.h"

using namespace corvanta;
using corvanta::testing::runTask;

// One "/" between the disk and the folder, whatever the root looks like.
TEST(BackupPaths, FolderOfADisk)
{
    // The root "/" already ends in a slash, so it must give "/Corvanta Backup" and not "//Corvanta
    // Backup".
    const struct {
        const char *root;
        const char *expected;
    } rows[] = {
        {"/media/ann/Disk", "/media/ann/Disk/Corvanta Backup"},
        {"/media/ann/Disk/", "/media/ann/Disk/Corvanta Backup"},
        {"/", "/Corvanta Backup"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.root);
        EXPECT_EQ(backupFolderPath(QString::fromUtf8(row.root)), QString::fromUtf8(row.expected));
    }
}

// Below means strictly below once "." and ".." are worked out on the text.
TEST(BackupPaths, BelowTheRoot)
{
    // The dot segments are resolved before comparing: "/b/root/Pictures/../../x.jpg" becomes
    // "/b/x.jpg" and falls outside. "/b/rootless" starts with the same letters as the root, so a
    // bare prefix test without the separator would wrongly accept it.
    const struct {
        const char *path;
        bool below;
    } rows[] = {
        {"/b/root/Pictures/a.jpg", true},
        {"/b/root/./a.jpg", true},
        {"/b/root", false},
        {"/b/root/", false},
        {"/b/root/Pictures/../../x.jpg", false},
        {"/b/root/../root2/a.jpg", false},
        {"/b/rootless/a.jpg", false},
        {"", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(isBelowRoot(QString::fromUtf8(row.path), QStringLiteral("/b/root")), row.below);
    }
}

// HOME keeps its layout (any case of its prefix); other places go by kind and name.
TEST(BackupPaths, Destinations)
{
    const QString root = QStringLiteral("/b");
    const QString home = QStringLiteral("/home/ann");
    // The type may be a number, a kind name or null. Null goes to Pictures, as 0 does, while an
    // unknown name falls to Documents. "/home/annie" begins with the text "/home/ann" but is not
    // inside it, so that file is placed by kind.
    const struct {
        const char *name;
        const char *source;
        SqlValue type;
        const char *expected;
    } rows[] = {
        {"under HOME", "/home/ann/Pictures/2021/a.jpg", SqlValue(0), "/b/Pictures/2021/a.jpg"},
        {"HOME in another case", "/HOME/Ann/Music/s.mp3", SqlValue(2), "/b/Music/s.mp3"},
        {"video on a disk", "/media/ann/D/x/clip.MOV", SqlValue(1), "/b/Videos/clip.MOV"},
        {"null type", "/srv/a.jpg", SqlValue(), "/b/Pictures/a.jpg"},
        {"audio", "/srv/s.mp3", SqlValue(2), "/b/Music/s.mp3"},
        {"other", "/srv/n.txt", SqlValue(4), "/b/Documents/n.txt"},
        {"kind name", "/srv/v.mp4", SqlValue("video"), "/b/Videos/v.mp4"},
        {"unknown kind name", "/srv/v.mp4", SqlValue("clip"), "/b/Documents/v.mp4"},
        {"a folder beside HOME", "/home/annie/a.jpg", SqlValue(0), "/b/Pictures/a.jpg"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString source = QString::fromUtf8(row.source);
        EXPECT_EQ(backupDestination(root, source, source.mid(source.lastIndexOf(QLatin1Char('/')) + 1), row.type, home),
            QString::fromUtf8(row.expected));
    }
    // The key drops the root and folds case, so paths differing only in case compare equal. A
    // backslash stays an ordinary character of the name and is not turned into a folder separator.
    EXPECT_EQ(backupRelativeKey(QStringLiteral("/b/Pictures/A.JPG"), root), QStringLiteral("pictures/a.jpg"));
    EXPECT_EQ(backupRelativeKey(QStringLiteral("/b/Mare\\2019.JPG"), root), QStringLiteral("mare\\2019.jpg"));
}

// The first eight characters of the fingerprint go before the extension, or at the end when there
// is none. Neither the dot in the folder "x.y" nor the leading dot of ".hidden" counts as the
// start of an extension.
TEST(BackupPaths, Namesakes)
{
    const QString fingerprint = QStringLiteral("0123456789abcdef01234");
    EXPECT_EQ(
        namesakePath(QStringLiteral("/b/Pictures/a.jpg"), fingerprint), QStringLiteral("/b/Pictures/a_01234567.jpg"));
    EXPECT_EQ(
        namesakePath(QStringLiteral("/b/Documents/notes"), fingerprint), QStringLiteral("/b/Documents/notes_01234567"));
    EXPECT_EQ(namesakePath(QStringLiteral("/b/x.y/.hidden"), fingerprint), QStringLiteral("/b/x.y/.hidden_01234567"));
}

// The 120 patterns in their defined order; a folder copied whole keeps only the lock files.
TEST(FolderMirror, ExcludePatterns)
{
    const QStringList all = mirrorExcludePatterns(false);
    // Asserted, since the slices below pick patterns by position: mid(116) is the last four of
    // 120, ending with the two lock patterns.
    ASSERT_EQ(all.size(), 120);
    EXPECT_EQ(all.mid(0, 4), QStringList({"*.jpg", "*.JPG", "*.jpeg", "*.JPEG"}));
    EXPECT_EQ(all.mid(84, 2), QStringList({"*.mp4", "*.MP4"}));
    EXPECT_EQ(all.mid(116), QStringList({"*.pdf", "*.PDF", "~$*", ".~*"}));
    EXPECT_EQ(mirrorExcludePatterns(true), QStringList({"~$*", ".~*"}));
}

// Only absolute sources without dot segments; an override may not climb out.
TEST(FolderMirror, SourcesAndDestinations)
{
    // Being absolute is not enough: "/home/ann/.." starts with a slash and is still refused for
    // its dot segment.
    const struct {
        const char *folder;
        bool mirrorable;
    } sources[] = {
        {"/home/ann/Documents", true},
        {"Documents", false},
        {"-e sh", false},
        {"/home/ann/..", false},
        {"/home/./ann", false},
        {"host:/x", false},
    };
    for (const auto &row : sources) {
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(isMirrorableSource(QString::fromUtf8(row.folder)), row.mirrorable);
    }
    // Without an override the folder's own name is used, even though the source ends in a slash. A
    // climbing override is dropped whole, not trimmed: "../x" gives "/b/Documents", not "/b/x".
    const struct {
        const char *override;
        const char *expected;
    } destinations[] = {
        {"", "/b/Documents"},
        {"Archive/Papers", "/b/Archive/Papers"},
        {"../x", "/b/Documents"},
        {"../..", "/b/Documents"},
    };
    for (const auto &row : destinations) {
        SCOPED_TRACE(row.override);
        EXPECT_EQ(mirrorDestination(
                      QStringLiteral("/b"), QStringLiteral("/home/ann/Documents/"), QString::fromUtf8(row.override)),
            QString::fromUtf8(row.expected));
    }
}

// Callers take turns in order; a stop drops those waiting and those arriving while the
// stopped holder still has it, but not the next caller after it let go.
TEST(BackupRunLock, TurnsAndStops)
{
    BackupRunLock lock;
    std::optional<BackupRunLock::Guard> first = runTask(lock.acquire(7));
    ASSERT_TRUE(first);
    EXPECT_TRUE(lock.activeFor(7));
    EXPECT_FALSE(lock.activeFor(8));

    std::optional<BackupRunLock::Guard> second;
    bool secondDone = false;
    // The coroutine takes its references as parameters because captures would live in the lambda
    // object, which is gone after this statement while the coroutine is still suspended.
    QCoro::Task<> waiting = [](BackupRunLock &l, std::optional<BackupRunLock::Guard> &g, bool &done) -> QCoro::Task<> {
        g = co_await l.acquire(8);
        done = true;
    }(lock, second, secondDone);
    // A volume counts as active while its caller is still waiting, here behind the holder for
    // volume 7.
    EXPECT_TRUE(lock.activeFor(8));
    // Destroying the guard passes the turn on; the waiter may resume only later, hence the spin
    // before its result is read.
    first.reset();
    EXPECT_TRUE(corvanta::testing::spinUntil([&] { return secondDone; }));
    EXPECT_TRUE(second.has_value());
    EXPECT_FALSE(lock.activeFor(7));

    bool thirdDone = false;
    std::optional<BackupRunLock::Guard> third;
    QCoro::Task<> dropped = [](BackupRunLock &l, std::optional<BackupRunLock::Guard> &g, bool &done) -> QCoro::Task<> {
        g = co_await l.acquire(9);
        done = true;
    }(lock, third, thirdDone);
    // The waiter is not left hanging: its acquire ends with an empty optional, so every caller has
    // to check for a guard before going on.
    lock.stop();
    EXPECT_TRUE(corvanta::testing::spinUntil([&] { return thirdDone; }));
    EXPECT_FALSE(third.has_value());
    EXPECT_FALSE(runTask(lock.acquire(9)).has_value()); // arrives while the stopped holder has it
    // Once the stopped holder lets go the stop is used up, so the same request for volume 9 that
    // was just refused now succeeds.
    second.reset();
    EXPECT_FALSE(lock.busy());
    EXPECT_TRUE(runTask(lock.acquire(9)).has_value());
    Q_UNUSED(waiting)
    Q_UNUSED(dropped)
}
