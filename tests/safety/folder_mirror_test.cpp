#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "catalogue/settings_keys.h"
#include "safety/backup_fixture.h"
#include "safety/folder_mirror.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// A fake rsync first on PATH: records its arguments, one per line, and exits with the
// code the test wrote into its folder.
class MirrorTest : public BackupTest {
protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        bin = home.makeDir(QStringLiteral("bin"));
        savedPath = qgetenv("PATH");
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        BackupTest::TearDown();
    }
    void useFakeRsync(int exitCode)
    {
        QFile script(bin + QStringLiteral("/rsync"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1/calls'; done\n"
                                    "echo '--' >> '%1/calls'\necho failed >&2\nexit %2\n")
                         .arg(bin)
                         .arg(exitCode)
                         .toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("PATH", bin.toUtf8() + ':' + savedPath);
    }
    // Each call's arguments.
    QList<QStringList> calls() const
    {
        QFile file(bin + QStringLiteral("/calls"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QStringList> out{{}};
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line == QLatin1String("--"))
                out.append(QStringList());
            else
                out.last() << line;
        }
        out.removeLast();
        return out;
    }
    QStringList mirrorLog() const { return backupLog().filter(QStringLiteral("[Mirror]")); }
    void mirror() { EXPECT_FALSE(drive(safety().runFolderMirror(backupPath))); }

    QString bin;
    QByteArray savedPath;
};

} // namespace

// rsync gets its arguments as a list: update mode, the 120 patterns (only the lock files
// for a folder copied whole), the folder's content into its place; 24 is success, 23 an
// error after which the next folder still goes.
TEST_F(MirrorTest, ArgumentsAndExitCodes)
{
    const QString documents = home.makeDir(QStringLiteral("Documents"));
    const QString raw = home.makeDir(QStringLiteral("Camera"));
    safety().setMirrorFolders({documents, raw});
    safety().setMirrorRawFolders({raw});
    safety().setMirrorDestOverrides({{raw, QStringLiteral("Archive/Papers")}});
    safety().setMirrorMinIntervalDays(0);
    useFakeRsync(24);

    mirror();

    const QList<QStringList> seen = calls();
    ASSERT_EQ(seen.size(), 2);
    QStringList expected{QStringLiteral("-rtq"), QStringLiteral("--update")};
    for (const QString &pattern : mirrorExcludePatterns(false))
        expected << QStringLiteral("--exclude=") + pattern;
    expected << documents + QLatin1Char('/') << backupPath + QStringLiteral("/Documents/");
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(seen[0].size(), 124);
    EXPECT_EQ(seen[1],
        QStringList({QStringLiteral("-rtq"), QStringLiteral("--update"), QStringLiteral("--exclude=~$*"),
            QStringLiteral("--exclude=.~*"), raw + QLatin1Char('/'), backupPath + QStringLiteral("/Archive/Papers/")}));
    EXPECT_TRUE(mirrorLog().contains(QStringLiteral("[Mirror] OK \"Documents\" (rsync 24)")));

    useFakeRsync(23);
    mirror();
    EXPECT_TRUE(mirrorLog().contains(QStringLiteral("[Mirror] ERRORE \"Documents\" (rsync 23): failed")));
    EXPECT_TRUE(mirrorLog().contains(QStringLiteral("[Mirror] ERRORE \"Camera\" (rsync 23): failed")));
}

// Settings from elsewhere cannot steer rsync: relative or dotted sources are skipped, an
// override climbing out gives way to the folder's name.
TEST_F(MirrorTest, ImportedPathsAreTamed)
{
    const QString documents = home.makeDir(QStringLiteral("Documents"));
    safety().setMirrorFolders({QStringLiteral("-e sh"), documents + QStringLiteral("/.."), documents});
    safety().setMirrorDestOverrides({{documents, QStringLiteral("../x")}});
    safety().setMirrorMinIntervalDays(0);
    useFakeRsync(0);

    mirror();

    ASSERT_EQ(calls().size(), 1);
    EXPECT_EQ(calls()[0].last(), backupPath + QStringLiteral("/Documents/"));
    const QStringList log = mirrorLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: -e sh")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: %1/..").arg(documents)));
    EXPECT_TRUE(log.contains(QStringLiteral("[Mirror] destinazione non valida, uso il nome della cartella: ../x")));
}

// Once a day by default: a second mirror within 24 hours is skipped with its line.
TEST_F(MirrorTest, MinimumInterval)
{
    safety().setMirrorFolders({home.makeDir(QStringLiteral("Documents"))});
    useFakeRsync(0);
    mirror();
    mirror();
    EXPECT_EQ(calls().size(), 1);
    EXPECT_EQ(mirrorLog().filter(QStringLiteral("skip")),
        QStringList({QStringLiteral("[Mirror] skip: ultimo giro 0.0h fa, minimo 1 giorni")}));
}

// The real tool leaves out media and office lock files.
TEST_F(MirrorTest, RealRsyncLeavesOutMediaAndLockFiles)
{
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "rsync is not installed";
    home.writeFile(QStringLiteral("Documents/a.docx"), "letter");
    home.writeFile(QStringLiteral("Documents/b.jpg"), "photo");
    home.writeFile(QStringLiteral("Documents/~$a.docx"), "lock");
    safety().setMirrorFolders({homePath + QStringLiteral("/Documents")});

    mirror();

    EXPECT_EQ(QDir(backupPath + QStringLiteral("/Documents")).entryList(QDir::Files | QDir::Hidden),
        QStringList({QStringLiteral("a.docx")}));
}

// A first start chooses ~/Documents and stores it; a stored empty list is a choice.
TEST_F(MirrorTest, FirstStartDefault)
{
    home.makeDir(QStringLiteral("Documents"));
    EXPECT_FALSE(drive(safety().loadMirrorSettings()));
    const QString documents = homePath + QStringLiteral("/Documents");
    EXPECT_EQ(safety().mirrorFolders(), QStringList({documents}));
    EXPECT_EQ(runTask(store->getLocalSetting(*db, settingsKey::mirrorFoldersJson)),
        QStringLiteral("[\"%1\"]").arg(documents));
    EXPECT_TRUE(mirrorLog().contains(
        QStringLiteral("[Mirror] default: Documents aggiunto automaticamente (%1)").arg(documents)));

    safety().setMirrorFolders({});
    runTask(store->setLocalSetting(*db, settingsKey::mirrorFoldersJson, QStringLiteral("[]")));
    EXPECT_FALSE(drive(safety().loadMirrorSettings()));
    EXPECT_TRUE(safety().mirrorFolders().isEmpty());
}
