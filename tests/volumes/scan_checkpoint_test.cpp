/*
 * Exercises the scan checkpoint against real files in a temporary home: where it is stored, who
 * may open it, how its JSON reads back and how it treats symbolic links. Each test builds a
 * ScanCheckpoint from a number that ends up in the file name, then checks the results of its
 * calls, mostly together with what is left on disk.
 */
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/temp_home.h"
#include "volumes/scan_checkpoint.h"

using namespace corvanta;

using ScanCheckpointTest = corvanta::testing::TempHomeTest;

// The checkpoint sits in a private folder of the support folder and reads back its lastPath.
TEST_F(ScanCheckpointTest, WritesIntoAPrivateFolderAndReadsBack)
{
    ScanCheckpoint checkpoint(7);
    EXPECT_EQ(checkpoint.filePath(), home.supportFolder() + QStringLiteral("/checkpoints/corvanta_scan_7.ckpt"));
    EXPECT_FALSE(checkpoint.readLastPath());
    ASSERT_TRUE(checkpoint.write(QStringLiteral("Foto/2020/ä.jpg"), 500));
    EXPECT_EQ(checkpoint.readLastPath(), QStringLiteral("Foto/2020/ä.jpg"));
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(checkpointFolder()).constData(), &st), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the folder must
    // be exactly owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    QFile file(checkpoint.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(R"({"lastPath":"Foto/2020/ä.jpg","count":500})"));
    // Hidden entries are listed too, so a temporary file left behind by the write fails the test
    // even if its name starts with a dot.
    EXPECT_EQ(QDir(checkpointFolder()).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("corvanta_scan_7.ckpt")});
    checkpoint.remove();
    EXPECT_FALSE(QFile::exists(checkpoint.filePath()));
}

// A link planted at the checkpoint's name is neither read nor written through.
TEST_F(ScanCheckpointTest, NeverGoesThroughALink)
{
    // The target holds valid checkpoint JSON, so a reader that followed the link would return
    // "planted" instead of nothing.
    const QString victim = home.writeFile(QStringLiteral("victim.txt"), R"({"lastPath":"planted"})");
    QDir().mkpath(checkpointFolder());
    ScanCheckpoint checkpoint(3);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(checkpoint.filePath()).constData()), 0);
    EXPECT_FALSE(checkpoint.readLastPath());
    ASSERT_TRUE(checkpoint.write(QStringLiteral("a.jpg"), 1));
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(R"({"lastPath":"planted"})"));
    // Reading works now because the write put a regular file in place of the link.
    EXPECT_EQ(checkpoint.readLastPath(), QStringLiteral("a.jpg"));
}

// A checkpoints folder that is a link is refused for reading and writing.
TEST_F(ScanCheckpointTest, RefusesALinkedFolder)
{
    const QString elsewhere = home.makeDir(QStringLiteral("elsewhere"));
    // Only the parent is created, since symlink fails when its own name is already taken.
    QDir().mkpath(home.supportFolder());
    ASSERT_EQ(
        ::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(checkpointFolder()).constData()), 0);
    ScanCheckpoint checkpoint(1);
    EXPECT_FALSE(checkpoint.write(QStringLiteral("a.jpg"), 1));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

// Content that is not the expected JSON gives no resume point.
TEST_F(ScanCheckpointTest, BadContentGivesNoResumePoint)
{
    ScanCheckpoint checkpoint(2);
    for (const QByteArray &content :
        {QByteArray("not json"), QByteArray("[1]"), QByteArray(R"({"lastPath":3})"), QByteArray()}) {
        // A valid write in each round ensures that the folder and file exist before the raw
        // content replaces it. The last case leaves a zero-length file.
        ASSERT_TRUE(checkpoint.write(QStringLiteral("x"), 0));
        QFile file(checkpoint.filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_FALSE(checkpoint.readLastPath()) << content.constData();
    }
}
