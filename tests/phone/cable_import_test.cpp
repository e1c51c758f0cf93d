#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "cable_import_fixture.h"
#include "volumes/content_fingerprint.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QString kOk = QStringLiteral("\U0001F4E5 Import OK: %1 copied, %2 skipped%3");

QString okLine(int copied, int skipped, const QString &ending = QString())
{
    return kOk.arg(copied).arg(skipped).arg(ending);
}

QDateTime modifiedAt(const QString &path)
{
    return QFileInfo(path).lastModified();
}

void setModifiedMs(const QString &path, qint64 epochMs)
{
    struct utimbuf times { };
    times.actime = times.modtime = time_t(epochMs / 1000);
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

// Files go to their sub-folders with their times, the rest is skipped, the volume is
// scanned, and the result line goes 8 s later.
TEST_F(CableImportTest, CopiesSortsScansAndClearsTheResult)
{
    const QString a = sourceFile(QStringLiteral("Camera/a.jpg"), QByteArray(300, 'a'));
    sourceFile(QStringLiteral("b.mp4"), QByteArray(400, 'b'));
    sourceFile(QStringLiteral("c.pdf"), QByteArray(500, 'c'));
    sourceFile(QStringLiteral("d.zip"), QByteArray(600, 'd'));
    setModifiedMs(a, 1'600'000'000'000);
    importSource();

    EXPECT_EQ(destinationFiles(), (QStringList{"Documents/c.pdf", "Pictures/Camera/a.jpg", "Videos/b.mp4"}));
    EXPECT_EQ(bytesAt(destination + QStringLiteral("/Pictures/Camera/a.jpg")), QByteArray(300, 'a'));
    EXPECT_EQ(modifiedAt(destination + QStringLiteral("/Pictures/Camera/a.jpg")), modifiedAt(a));
    EXPECT_EQ(cataloguedPaths(), (QStringList{"Documents/c.pdf", "Pictures/Camera/a.jpg", "Videos/b.mp4"}));
    EXPECT_EQ(phone().usbImportStatusText(), okLine(3, 1));
    EXPECT_TRUE(screens.statusLines.contains(
        QStringLiteral("\U0001F4E5 Import completed (3 copied) \u2014 scanning index\u2026")));
    EXPECT_FALSE(screens.progressOpen);
    EXPECT_FALSE(controller->map().hideMapWebView());
    EXPECT_FALSE(controller->volumes().scanning());
    // The run ends somewhere inside the last 10-ms step of runImport.
    clock.advance(7'980);
    EXPECT_EQ(phone().usbImportStatusText(), okLine(3, 1));
    clock.advance(20);
    EXPECT_EQ(phone().usbImportStatusText(), std::nullopt);

    // The same source again finds everything there.
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), okLine(0, 4));
    EXPECT_EQ(destinationFiles().size(), 3);
}

// Into a volume made of a kind's own folder, files of that kind go straight below it
// (no Pictures/Pictures); other kinds keep their sub-folder.
TEST_F(CableImportTest, KindFolderVolumeGetsNoDoubledFolder)
{
    exec(QStringLiteral("UPDATE volumes SET scan_from = '/Pictures' WHERE id = 1"));
    controller->volumes().mountVolume(1, archive);
    destination = archive + QStringLiteral("/Pictures");
    QDir().mkpath(destination);
    sourceFile(QStringLiteral("Camera/a.jpg"), QByteArray(300, 'a'));
    sourceFile(QStringLiteral("Camera/b.mp4"), QByteArray(400, 'b'));
    importSource();
    EXPECT_EQ(destinationFiles(), (QStringList{"Camera/a.jpg", "Videos/Camera/b.mp4"}));
    EXPECT_EQ(cataloguedPaths(), (QStringList{"Camera/a.jpg", "Videos/Camera/b.mp4"}));
}

// A file whose bytes the catalogue already holds on the volume, elsewhere and still
// there, is skipped; a row whose file has gone meanwhile does not stop the copy.
TEST_F(CableImportTest, CataloguedContentIsNotCopiedAgain)
{
    const QByteArray kept(700, 'k');
    const QByteArray gone(800, 'g');
    write(destination + QStringLiteral("/Sorted/2019/kept.jpg"), kept);
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES (1, ?, 'kept.jpg', 700, 0), "
                        "(2, ?, 'gone.jpg', 800, 0)"),
        {bytesFingerprint(kept), bytesFingerprint(gone)});
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                        "(1, '1', 'Sorted/2019/kept.jpg', 1, 1), (2, '1', 'Sorted/gone.jpg', 1, 1)"));
    sourceFile(QStringLiteral("Camera/IMG_1.jpg"), kept);
    sourceFile(QStringLiteral("Camera/IMG_2.jpg"), gone);
    importSource();
    EXPECT_EQ(destinationFiles(), (QStringList{"Pictures/Camera/IMG_2.jpg", "Sorted/2019/kept.jpg"}));
    EXPECT_EQ(phone().usbImportStatusText(), okLine(1, 1));
}

// A copy under a new number counts as copied, and that source again copies nothing.
TEST_F(CableImportTest, NumberedCopyIsCountedOnce)
{
    const QByteArray incoming(1000, 'n');
    sourceFile(QStringLiteral("a.jpg"), incoming);
    write(destination + QStringLiteral("/Pictures/a.jpg"), QByteArray(1000, 'o'));
    write(destination + QStringLiteral("/Pictures/a (2).jpg"), QByteArray(1000, 'p'));
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), okLine(1, 0));
    EXPECT_EQ(bytesAt(destination + QStringLiteral("/Pictures/a (3).jpg")), incoming);
    EXPECT_EQ(bytesAt(destination + QStringLiteral("/Pictures/a.jpg")), QByteArray(1000, 'o'));
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), okLine(0, 1));
    EXPECT_EQ(destinationFiles().size(), 3);
}

// The progress shows after the 1st, 11th, 21st and last attempt only, on the dialog and,
// with the inbox sign, on the home screen.
TEST_F(CableImportTest, ProgressAfterEveryTenthAttemptAndTheLast)
{
    for (int i = 0; i < 25; ++i)
        sourceFile(QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0')), QByteArray(100 + i, 'x'));
    importSource();
    const QStringList expected = {
        QStringLiteral("Collecting files\u2026"),
        QStringLiteral("Found 25 files. Copying\u2026"),
        QStringLiteral("1/25 \u2014 copied: 1, skipped: 0, errors: 0"),
        QStringLiteral("11/25 \u2014 copied: 11, skipped: 0, errors: 0"),
        QStringLiteral("21/25 \u2014 copied: 21, skipped: 0, errors: 0"),
        QStringLiteral("25/25 \u2014 copied: 25, skipped: 0, errors: 0"),
    };
    EXPECT_EQ(screens.progressTexts, expected);
    for (qsizetype i = 1; i < expected.size(); ++i)
        EXPECT_TRUE(screens.statusLines.contains(QStringLiteral("\U0001F4E5 ") + expected[i])) << i;
    for (const QString &line : screens.statusLines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("\U0001F4E5 \U0001F4E5"))) << line.toStdString();
}

// An empty source still scans and reports nothing copied, without a progress line.
TEST_F(CableImportTest, EmptySource)
{
    write(destination + QStringLiteral("/Pictures/old.jpg"), QByteArray(200, 'o'));
    importSource();
    EXPECT_EQ(screens.progressTexts,
        (QStringList{QStringLiteral("Collecting files\u2026"), QStringLiteral("Found 0 files. Copying\u2026")}));
    EXPECT_EQ(cataloguedPaths(), QStringList{QStringLiteral("Pictures/old.jpg")});
    EXPECT_EQ(phone().usbImportStatusText(), okLine(0, 0));
}

// Failed copies are counted in the result line and leave nothing behind; the next run
// imports the files under their own names.
TEST_F(CableImportTest, FailedCopiesAreCounted)
{
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
        sourceFile(QString::fromUtf8(name), QByteArray(4000, name[0]));
    phone().setImportWriter([](int, const char *, qint64) -> qint64 {
        errno = EIO;
        return -1;
    });
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), okLine(0, 0, QStringLiteral(", 3 errors")));
    EXPECT_EQ(destinationFiles(), QStringList());

    phone().setImportWriter({});
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), okLine(3, 0));
    EXPECT_EQ(destinationFiles(), (QStringList{"Pictures/a.jpg", "Pictures/b.jpg", "Pictures/c.jpg"}));
}

// Cancel ends the run after the file being copied: the status goes at once, what was
// copied stays whole and nothing is scanned.
TEST_F(CableImportTest, CancelStopsBetweenFiles)
{
    for (int i = 0; i < 9; ++i)
        sourceFile(QStringLiteral("f%1.jpg").arg(i), QByteArray(3000, char('a' + i)));
    auto calls = std::make_shared<std::atomic<int>>(0);
    phone().setImportWriter([this, calls](int fd, const char *data, qint64 count) -> qint64 {
        if (calls->fetch_add(1) == 4) {
            // Pressed while the fifth file is being copied.
            QMetaObject::invokeMethod(
                qApp, [this] { screens.cancel(); }, Qt::QueuedConnection);
        }
        return ::write(fd, data, size_t(count));
    });
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), std::nullopt);
    EXPECT_EQ(screens.statusLines.back(), QStringLiteral("-"));
    QStringList whole;
    for (int i = 0; i < 5; ++i) {
        whole << QStringLiteral("Pictures/f%1.jpg").arg(i);
        EXPECT_EQ(bytesAt(destination + QStringLiteral("/Pictures/f%1.jpg").arg(i)), QByteArray(3000, char('a' + i)));
    }
    EXPECT_EQ(destinationFiles(), whole);
    EXPECT_EQ(cataloguedPaths(), QStringList());
    EXPECT_FALSE(screens.statusLines.join('\n').contains(QStringLiteral("Import OK")));
}

// A source that cannot be listed shows the reason for 3 s; the volume is scanned anyway.
TEST_F(CableImportTest, UnlistableSourceStillScans)
{
    write(destination + QStringLiteral("/Pictures/old.jpg"), QByteArray(200, 'o'));
    runImport(mounts.path() + QStringLiteral("/card/gone"));
    EXPECT_TRUE(screens.progressTexts.contains(QStringLiteral("Error: No such file or directory")))
        << screens.progressTexts.join('\n').toStdString();
    EXPECT_EQ(cataloguedPaths(), QStringList{QStringLiteral("Pictures/old.jpg")});
    EXPECT_EQ(phone().usbImportStatusText(), okLine(0, 0));
}

// The destination comes from the library volumes: none, exactly one, or the user's pick.
TEST_F(CableImportTest, DestinationVolumeChoice)
{
    sourceFile(QStringLiteral("a.jpg"), QByteArray(700, 'a'));
    // One library volume beside an ignored one, a backup and one without a scan folder.
    addLibrary(2, QStringLiteral("I"), QStringLiteral("/"), std::nullopt, true);
    addLibrary(3, QStringLiteral("B"), QStringLiteral("/"), std::nullopt, false, true);
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path) VALUES (4, 'V4', '')"));
    importSource();
    EXPECT_TRUE(screens.chooserShown.isEmpty());
    EXPECT_EQ(phone().usbImportStatusText(), okLine(1, 0));

    const QString other = mountDisk(QStringLiteral("C"), QStringLiteral("CCCC3333"));
    addLibrary(5, QStringLiteral("CCCC3333"), QStringLiteral("/"), other);
    screens.chosenVolume = std::nullopt;
    importSource();
    ASSERT_EQ(screens.chooserShown.size(), 1);
    QStringList offered;
    for (const ImportVolumeOption &o : screens.chooserShown[0])
        offered << QStringLiteral("%1 %2 (%3)").arg(o.volumeId).arg(o.label, o.scanFrom);
    EXPECT_EQ(offered, (QStringList{"1 V1 (/Library)", "5 V5 (/)"}));
    EXPECT_FALSE(QFileInfo::exists(other + QStringLiteral("/Pictures")));
    EXPECT_FALSE(controller->map().hideMapWebView());

    screens.chosenVolume = 5;
    importSource();
    EXPECT_EQ(bytesAt(other + QStringLiteral("/Pictures/a.jpg")), QByteArray(700, 'a'));

    exec(QStringLiteral("DELETE FROM volumes WHERE id IN (1, 5)"));
    importSource();
    EXPECT_EQ(screens.noArchiveShown, 1);
    EXPECT_FALSE(controller->map().hideMapWebView());
}

// Without a source the explanation and the folder chooser come first; declining either
// imports nothing.
TEST_F(CableImportTest, MenuImportAsksForTheSource)
{
    sourceFile(QStringLiteral("a.jpg"), QByteArray(700, 'a'));
    struct Case {
        std::optional<bool> intro;
        std::optional<QString> folder;
        bool imported;
    };
    const QList<Case> cases = {
        {std::nullopt, source, false},
        {false, source, false},
        {true, std::nullopt, false},
        {true, source, true},
    };
    for (const Case &c : cases) {
        QDir(destination).removeRecursively();
        screens.introAnswer = c.intro;
        folders.folder = c.folder;
        runImport(std::nullopt);
        EXPECT_EQ(QFileInfo::exists(destination + QStringLiteral("/Pictures/a.jpg")), c.imported);
        EXPECT_FALSE(controller->map().hideMapWebView());
    }
    EXPECT_EQ(screens.introShown, 4);
}

// A volume whose disk is away, or whose mount root holds another disk, gets the notice
// and nothing is copied or scanned.
TEST_F(CableImportTest, TargetDiskNotConnected)
{
    sourceFile(QStringLiteral("a.jpg"), QByteArray(700, 'a'));
    struct Case {
        const char *what;
        std::function<void()> arrange;
    };
    const QList<Case> cases = {
        {"another disk at its root",
            [this] {
                disks.unmount(archive);
                platform::BlockFacts facts;
                facts.label = QStringLiteral("Z");
                facts.fsUuid = QStringLiteral("ZZZZ9999");
                disks.mount(archive, QStringLiteral("/dev/sdz"), facts);
            }},
        {"unplugged", [this] { controller->volumes().unmountVolume(1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        notices.clear();
        noticeShownMs.clear();
        runImport(source);
        clock.advance(5'000);
        EXPECT_EQ(notices, QStringList{QStringLiteral("Disk \"V1\" not connected.")});
        EXPECT_EQ(noticeShownMs, QList<qint64>{4'000});
        EXPECT_TRUE(screens.progressTexts.isEmpty());
        EXPECT_EQ(destinationFiles(), QStringList());
        EXPECT_EQ(cataloguedPaths(), QStringList());
        EXPECT_FALSE(controller->map().hideMapWebView());
    }
}

// A source that is the destination root or lies above it is refused before anything is
// listed; a folder inside the destination is imported as asked.
TEST_F(CableImportTest, SourceHoldingTheDestinationIsRefused)
{
    write(destination + QStringLiteral("/Inbox/new.jpg"), QByteArray(800, 'n'));
    for (const QString &from : {destination, archive, destination + QStringLiteral("/../Library/")}) {
        SCOPED_TRACE(from.toStdString());
        notices.clear();
        noticeShownMs.clear();
        runImport(from);
        clock.advance(5'000);
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0], QStringLiteral("Error: %1 \u2192 %2").arg(from, destination));
        EXPECT_EQ(noticeShownMs, QList<qint64>{3'000});
        EXPECT_TRUE(screens.progressTexts.isEmpty());
        EXPECT_EQ(destinationFiles(), QStringList{QStringLiteral("Inbox/new.jpg")});
        EXPECT_EQ(cataloguedPaths(), QStringList());
    }
    runImport(destination + QStringLiteral("/Inbox"));
    EXPECT_EQ(destinationFiles(), (QStringList{"Inbox/new.jpg", "Pictures/new.jpg"}));
    EXPECT_EQ(phone().usbImportStatusText(), okLine(1, 0));
}

// A scan that runs when the copying ends keeps the slot: the import's scan follows it.
TEST_F(CableImportTest, ScanWaitsForTheRunningOne)
{
    sourceFile(QStringLiteral("a.jpg"), QByteArray(700, 'a'));
    std::unique_ptr<ScanRunClaim> running = ScanRunClaim::tryClaim(controller->volumes().scanHost());
    ASSERT_TRUE(running);
    bool done = false;
    const auto watch = [](QCoro::Task<> t, bool *finished) -> QCoro::Task<> {
        co_await std::move(t);
        *finished = true;
    };
    QCoro::Task<> importing = watch(phone().importFromUsb(source), &done);
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(10);
        return QFileInfo::exists(destination + QStringLiteral("/Pictures/a.jpg"))
            && phone().usbImportStatusText().value_or(QString()).contains(QStringLiteral("scanning index"));
    }));
    for (int i = 0; i < 50; ++i) {
        clock.advance(10);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(cataloguedPaths(), QStringList());
    running->release();
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(10);
        return done;
    }));
    EXPECT_EQ(cataloguedPaths(), QStringList{QStringLiteral("Pictures/a.jpg")});
    EXPECT_EQ(phone().usbImportStatusText(), okLine(1, 0));
}

// Temporary files a crashed import left in a folder it writes to go once they are older
// than 2 h; younger ones may belong to a running copy and stay.
TEST_F(CableImportTest, OldLeftoversAreRemoved)
{
    sourceFile(QStringLiteral("a.jpg"), QByteArray(700, 'a'));
    const QString old = write(destination + QStringLiteral("/Pictures/.b.jpg.corvanta-part"), "half");
    const QString young = write(destination + QStringLiteral("/Pictures/.c.jpg.corvanta-part"), "half");
    const QString elsewhere = write(destination + QStringLiteral("/Other/.d.jpg.corvanta-part"), "half");
    setModifiedMs(old, clock.epochMs() - 3 * 3600 * 1000);
    setModifiedMs(young, clock.epochMs() - 3600 * 1000);
    setModifiedMs(elsewhere, clock.epochMs() - 3 * 3600 * 1000);
    importSource();
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_TRUE(QFileInfo::exists(elsewhere));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[Import] Rimossi 1 file temporanei di importazioni interrotte")))
        << logMessages().join('\n').toStdString();
}

// A name that is not valid UTF-8 is counted as an error and named in the log; the
// others are imported.
TEST_F(CableImportTest, NameNotInUtf8IsAnError)
{
    sourceFile(QStringLiteral("a.jpg"), QByteArray(700, 'a'));
    const QByteArray bad = QFile::encodeName(source) + "/Camera/\xff\xfe.jpg";
    QDir().mkpath(source + QStringLiteral("/Camera"));
    FILE *raw = ::fopen(bad.constData(), "wb");
    ASSERT_TRUE(raw);
    ::fputs("bytes", raw);
    ::fclose(raw);
    importSource();
    EXPECT_EQ(phone().usbImportStatusText(), okLine(1, 0, QStringLiteral(", 1 errors")));
    EXPECT_TRUE(logMessages().contains(
        QStringLiteral("[Import] Nome non UTF-8 non copiato in ") + source + QStringLiteral("/Camera")));
    EXPECT_EQ(destinationFiles(), QStringList{QStringLiteral("Pictures/a.jpg")});
}
