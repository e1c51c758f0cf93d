#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "host/host_channel.h"
#include "safety/deletion_fixture.h"
#include "safety/safety_host.h"
#include "safety/system_trash.h"
#include "safety/verified_copy.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QString thumbnailOf(const TempHome &home, const QString &hash)
{
    return home.supportFolder() + QStringLiteral("/thumbnails/") + hash.left(2) + QLatin1Char('/') + hash
        + QStringLiteral(".jpg");
}

} // namespace

// The Photos-library pattern: ".photoslibrary" in any case, followed by a separator or the end.
TEST(PhotosLibrary, PatternNeedsSeparatorOrEnd)
{
    const struct {
        const char *path;
        bool inside;
    } cases[] = {
        {"/Users/a/Pictures/Photos Library.photoslibrary/originals/a.jpg", true},
        {"/Users/a/X.PhotosLibrary/a.jpg", true},
        {"/Users/a/L.photoslibrary", true},
        {"D:\\L.photoslibrary\\a.jpg", true},
        {"/Users/a/a.photoslibraryX/b.jpg", false},
        {"/Users/a/L.photoslibrary.bak/a.jpg", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isInPhotosLibrary(QString::fromUtf8(c.path)), c.inside);
    }
}

// A Photos-library file never reaches the host; every other answer than a true success is false.
TEST_F(DeletionTest, TrashRefusesPhotosLibraryAndReadsFailuresAsFalse)
{
    const QString library = home.path() + QStringLiteral("/Pictures/L.photoslibrary/a.jpg");
    EXPECT_FALSE(runTask(safety().moveToSystemTrash(library)));
    EXPECT_TRUE(channel.calls.isEmpty());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[Cestino] rifiutato, file della Libreria di Foto: ") + library));

    const struct {
        const char *name;
        ChannelReply reply;
        bool expected;
    } cases[] = {
        {"true", ChannelReply::success(true), true},
        {"false", ChannelReply::success(false), false},
        {"null", ChannelReply::success(QVariant()), false},
        {"error", ChannelReply::error(QStringLiteral("e"), QStringLiteral("refused")), false},
        {"not implemented", ChannelReply::notImplemented(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        channel.reply = c.reply;
        channel.calls.clear();
        EXPECT_EQ(runTask(safety().moveToSystemTrash(QStringLiteral("/tmp/a.jpg"))), c.expected);
        EXPECT_EQ(channel.calls, QStringList{QStringLiteral("moveToTrash /tmp/a.jpg")});
    }
    EXPECT_FALSE(runTask(moveToSystemTrash(nullptr, QStringLiteral("/tmp/a.jpg"))));
}

// Through the Linux host the file lands in the home Trash with its info file.
TEST_F(DeletionTest, TrashThroughHostChannelMovesIntoHomeTrash)
{
    const QString file = home.writeFile(QStringLiteral("Pictures/a.jpg"), QByteArrayLiteral("bytes"));
    host::HostChannel hostChannel(false, QStringLiteral("/usr/bin/corvanta"));
    EXPECT_TRUE(runTask(moveToSystemTrash(&hostChannel, file)));
    EXPECT_FALSE(onDisk(file));
    const QString trash = home.path() + QStringLiteral("/.local/share/Trash");
    EXPECT_EQ(bytesAt(trash + QStringLiteral("/files/a.jpg")), QByteArrayLiteral("bytes"));
    EXPECT_TRUE(onDisk(trash + QStringLiteral("/info/a.jpg.trashinfo")));
}

// The real dialog: its texts in English, names shown as plain text, and only the two
// delete buttons answer (Cancel, Escape and the close button give none).
TEST_F(DeletionTest, DeleteDialogAnswersOnlyThroughItsDeleteButtons)
{
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
    EXPECT_EQ(deleteSelectionMessage(currentTexts(), 2),
        QStringLiteral("Eliminare 2 file dal disco e da Corvanta?\n\nPC only: rimuove tutti i file fisici dal "
                       "disco (C:, D:, ecc.).\nEverywhere: stesso + rimuove anche dal telefono alla prossima sync."));
    setDeleteDialogPresenter(widgetPresenter);
    const QString message = currentTexts().deleteItemConfirmText(QStringLiteral("<b>x</b>"));

    const auto click = [](const char *name) {
        return [name](QMessageBox &box) { box.findChild<QPushButton *>(QString::fromLatin1(name))->click(); };
    };
    const struct {
        const char *name;
        std::function<void(QMessageBox &)> act;
        std::optional<DeleteScope> expected;
    } cases[] = {
        {"cancel", click("cancel"), std::nullopt},
        {"escape",
            [](QMessageBox &box) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(&box, &escape);
            },
            std::nullopt},
        {"close button", [](QMessageBox &box) { box.close(); }, std::nullopt},
        {"pc only", click("pcOnly"), DeleteScope::pc},
        {"everywhere", click("everywhere"), DeleteScope::all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::optional<DeleteScope>> result;
        const auto ask = [&]() -> QCoro::Task<> {
            result = co_await deleteFileDialog(nullptr, currentTexts().deleteFileText(), message);
        };
        QCoro::Task<> asking = ask();
        QMessageBox *box = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && w->objectName() == QLatin1String("deleteFileDialog"))
                    box = qobject_cast<QMessageBox *>(w);
            }
            return box != nullptr;
        }));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Delete file"));
        const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->text().startsWith(QStringLiteral("Delete \"<b>x</b>\"?")));
        c.act(*box);
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
    }
    LocalizationScope::instance().setLocaleOverride(std::nullopt);
}

// Cancelling leaves files, rows, selection and pins alone, and the map is shown again.
TEST_F(DeletionTest, NoAnswerChangesNothing)
{
    const QString file = home.writeFile(QStringLiteral("Pictures/a.jpg"), QByteArrayLiteral("a"));
    const QString hash = bytesFingerprint(QByteArrayLiteral("a"));
    addCopy(addFile(hash), QStringLiteral("pc_local"), file, std::nullopt);
    controller->setFileSelection({hash});
    answer.reset();
    runTask(safety().deleteSelectedFiles());
    EXPECT_TRUE(mapHiddenDuringDialog);
    EXPECT_FALSE(controller->map().hideMapWebView());
    EXPECT_TRUE(onDisk(file));
    EXPECT_EQ(count(QStringLiteral("copies")), 1);
    EXPECT_EQ(controller->selectedFileIds(), QSet<QString>{hash});
}

// One file with copies on a mounted archive disk, on a plugged backup disk (or, in the
// last case, another disk with the same bytes at the backup's mount root), under HOME
// outside every volume, and on the phone. "PC only" moves the computer's own copies to
// the Trash of their file system and never touches the backup disk, whose copy keeps
// its row and the file's; "Everywhere" deletes every proved copy for good (the
// stranger's bytes stay), every row goes, and the pending row is written at the clock's
// time.
TEST_F(DeletionTest, DeleteReachesOnlyTheCopiesItMeans)
{
    host::HostChannel hostChannel(false, QStringLiteral("/usr/bin/corvanta"));
    channel.host = &hostChannel;
    const struct {
        const char *name;
        DeleteScope scope;
        bool stranger; // another disk answers at the backup's root
        bool backupStays;
        QStringList trashed; // names in the home Trash
        QStringList rowsLeft; // device ids of the copy rows left
        const char *line; // a refusal logged
    } cases[] = {
        {"pc", DeleteScope::pc, false, true, {QStringLiteral("pc.jpg"), QStringLiteral("x.jpg")},
            {QStringLiteral("BBB")}, nullptr},
        {"all", DeleteScope::all, false, false, {}, {}, nullptr},
        {"all, a stranger at the backup's root", DeleteScope::all, true, true, {}, {},
            "[DELETE] non eliminato (disco diverso): "},
    };
    qint64 volume = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = QByteArrayLiteral("photo of ") + c.name;
        const QString hash = bytesFingerprint(bytes);
        const QString suffix = QString::number(++volume);
        exec(QStringLiteral("DELETE FROM files"));
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM tags"));
        exec(QStringLiteral("DELETE FROM pending_deletions"));
        QDir(home.path() + QStringLiteral("/.local/share/Trash")).removeRecursively();
        FixtureTree archive(mountDisk(QStringLiteral("A") + suffix, QStringLiteral("AAA") + suffix));
        FixtureTree backup(mountDisk(QStringLiteral("B") + suffix, c.stranger ? QStringLiteral("B2") : QStringLiteral("BBB") + suffix));
        addVolume(10 * volume + 1, QStringLiteral("AAA") + suffix, QStringLiteral("/Photos"), false, archive.root());
        addVolume(10 * volume + 2, QStringLiteral("BBB") + suffix, QStringLiteral("/Backup"), true, backup.root());
        const QString onArchive = archive.file(QStringLiteral("Photos/2021/x.jpg"), bytes);
        const QString onBackup = backup.file(QStringLiteral("Backup/Pictures/x.jpg"), bytes);
        const QString received = home.writeFile(QStringLiteral("Pictures/Corvanta/pc.jpg"), bytes);
        const qint64 id = addFile(hash);
        addCopy(id, QStringLiteral("AAA"), QStringLiteral("2021/x.jpg"), 10 * volume + 1);
        addCopy(id, QStringLiteral("BBB"), QStringLiteral("Pictures/x.jpg"), 10 * volume + 2);
        addCopy(id, QStringLiteral("pc_local"), received, std::nullopt);
        addCopy(id, QStringLiteral("phone-1"), QStringLiteral("DCIM/x.jpg"), std::nullopt);
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare')"), sqlArgs(id));
        const QString thumbnail = thumbnailOf(home, hash);
        QDir().mkpath(QFileInfo(thumbnail).path());
        QFile touched(thumbnail);
        ASSERT_TRUE(touched.open(QIODevice::WriteOnly));
        touched.close();
        controller->setFileSelection({hash});
        answer = c.scope;

        runTask(safety().deleteSelectedFiles());

        EXPECT_FALSE(onDisk(onArchive));
        EXPECT_FALSE(onDisk(received));
        EXPECT_EQ(onDisk(onBackup), c.backupStays);
        if (c.backupStays) {
            EXPECT_EQ(bytesAt(onBackup), bytes);
        }
        QStringList trashed = QDir(home.path() + QStringLiteral("/.local/share/Trash/files")).entryList(QDir::Files);
        trashed.sort();
        EXPECT_EQ(trashed, c.trashed);
        EXPECT_EQ(rows(QStringLiteral("SELECT device_id FROM copies ORDER BY device_id")), c.rowsLeft);
        const int fileRows = c.rowsLeft.isEmpty() ? 0 : 1;
        EXPECT_EQ(count(QStringLiteral("files")), fileRows);
        EXPECT_EQ(count(QStringLiteral("tags")), fileRows);
        if (c.line) {
            EXPECT_TRUE(logMessages().contains(QString::fromUtf8(c.line) + onBackup));
        }
        EXPECT_FALSE(onDisk(thumbnail));
        EXPECT_TRUE(controller->selectedFileIds().isEmpty());
        EXPECT_FALSE(controller->map().hideMapWebView());
        if (c.scope == DeleteScope::pc)
            EXPECT_EQ(count(QStringLiteral("pending_deletions")), 0);
        else
            EXPECT_EQ(rows(QStringLiteral("SELECT hash, requested_at FROM pending_deletions")),
                QStringList{hash + QLatin1Char('|') + QString::number(clock.epochMs())});
    }
}

// The place and content test on single copies: a stored path leaving the scan folder
// and bytes changed since the scan keep their file and row; a linked scan folder still
// matches.
TEST_F(DeletionTest, CopyGuardKeepsWhatIsNotThisCopy)
{
    FixtureTree archive(mountDisk(QStringLiteral("A"), QStringLiteral("AAA")));
    addVolume(1, QStringLiteral("AAA"), QStringLiteral("/Photos"), false, archive.root());
    archive.folder(QStringLiteral("Photos"));
    FixtureTree real(home.makeDir(QStringLiteral("RealPictures")));
    FixtureTree homeTree(home.path());
    homeTree.link(QStringLiteral("LinkedPictures"), real.root());
    addVolume(3, QStringLiteral("SYS-Pictures"), home.path() + QStringLiteral("/LinkedPictures"), false, QString());
    FixtureTree outsideHome(mounts.path() + QStringLiteral("/elsewhere"));

    struct Case {
        const char *name;
        QString file; // where the bytes lie
        QString storedPath; // as the copy row holds it
        std::optional<qint64> volume;
        QByteArray scanned; // the bytes the fingerprint was taken of
        QByteArray now; // the bytes at the path now
        QString reason; // empty: deleted
    };
    const QByteArray same = QByteArrayLiteral("same bytes");
    const Case cases[] = {
        {"outside the scan folder", archive.path(QStringLiteral("Outside/x.jpg")), QStringLiteral("../Outside/x.jpg"),
            1, same + "1", same + "1", QStringLiteral("fuori cartella")},
        {"changed since the scan", archive.path(QStringLiteral("Photos/y.jpg")), QStringLiteral("y.jpg"), 1, same + "2",
            QByteArrayLiteral("edited"), QStringLiteral("contenuto diverso")},
        {"linked scan folder", real.path(QStringLiteral("z.jpg")), QStringLiteral("z.jpg"), 3, same + "3", same + "3",
            {}},
        {"received outside HOME", outsideHome.path(QStringLiteral("w.jpg")), outsideHome.path(QStringLiteral("w.jpg")),
            std::nullopt, same + "4", same + "4", QStringLiteral("fuori cartella")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString hash = bytesFingerprint(c.scanned);
        FixtureTree(QFileInfo(c.file).path()).file(QFileInfo(c.file).fileName(), c.now);
        addCopy(addFile(hash), c.volume ? QStringLiteral("AAA") : QStringLiteral("pc_local"), c.storedPath, c.volume);
        runTask(safety().deleteFileFromDisks(hash));
        EXPECT_EQ(onDisk(c.file), !c.reason.isEmpty());
        if (!c.reason.isEmpty()) {
            const QString resolved
                = c.volume ? archive.root() + QStringLiteral("/Photos/") + c.storedPath : c.storedPath;
            EXPECT_TRUE(logMessages().contains(
                QStringLiteral("[DELETE] non eliminato (") + c.reason + QStringLiteral("): ") + resolved));
        }
        // The row follows the bytes: it goes with them and stays with a file that stayed.
        EXPECT_EQ(count(QStringLiteral("copies WHERE path = '") + c.storedPath + QLatin1Char('\'')),
            c.reason.isEmpty() ? 0 : 1);
    }
}

// A file no longer in the catalogue still gets its pending row; a failing second file
// keeps every row of its own and the request written before it failed, and the
// selection stays whole.
TEST_F(DeletionTest, CatalogueStepsFailOneFileWhole)
{
    controller->setFileSelection({QStringLiteral("h0")});
    answer = DeleteScope::all;
    runTask(safety().deleteSelectedFiles());
    EXPECT_EQ(rows(QStringLiteral("SELECT hash FROM pending_deletions")), QStringList{QStringLiteral("h0")});

    for (const char *hash : {"h1", "h2"}) {
        const qint64 id = addFile(QString::fromLatin1(hash));
        addCopy(id, QStringLiteral("phone-1"), QStringLiteral("DCIM/a.jpg"), std::nullopt);
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare')"), sqlArgs(id));
    }
    exec(QStringLiteral("CREATE TRIGGER fail_h2 BEFORE DELETE ON files WHEN old.hash = 'h2' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    controller->setFileSelection({QStringLiteral("h1"), QStringLiteral("h2")});
    EXPECT_ANY_THROW(runTask(safety().deleteSelectedFiles()));
    EXPECT_EQ(rows(QStringLiteral("SELECT hash FROM files")), QStringList{QStringLiteral("h2")});
    EXPECT_EQ(count(QStringLiteral("copies")), 1);
    EXPECT_EQ(count(QStringLiteral("tags")), 1);
    // The request is written before anything moves, so the failing file keeps its own.
    EXPECT_EQ(rows(QStringLiteral("SELECT hash FROM pending_deletions ORDER BY hash")),
        QStringList({QStringLiteral("h0"), QStringLiteral("h1"), QStringLiteral("h2")}));
    EXPECT_EQ(controller->selectedFileIds(), QSet<QString>({QStringLiteral("h1"), QStringLiteral("h2")}));
}

// Forgetting a file removes its rows and leaves every disk file; an empty fingerprint does nothing.
TEST_F(DeletionTest, RemoveFromCatalogueKeepsDiskFiles)
{
    const QString file = home.writeFile(QStringLiteral("Pictures/a.jpg"), QByteArrayLiteral("a"));
    const QString hash = bytesFingerprint(QByteArrayLiteral("a"));
    addCopy(addFile(hash), QStringLiteral("pc_local"), file, std::nullopt);
    controller->map().setUnsafeFiles({QVariantMap{{QStringLiteral("hash"), hash}}});
    runTask(safety().removeFromCatalogue(QString()));
    EXPECT_EQ(count(QStringLiteral("files")), 1);
    runTask(safety().removeFromCatalogue(hash));
    EXPECT_EQ(count(QStringLiteral("files")), 0);
    EXPECT_EQ(count(QStringLiteral("copies")), 0);
    EXPECT_TRUE(onDisk(file));
    EXPECT_TRUE(controller->map().unsafeFiles().isEmpty());
    EXPECT_EQ(count(QStringLiteral("pending_deletions")), 0);
}

// The browser's delete hides the map while asking, moves the disk file to the Trash,
// deletes rows and thumbnail, and shows the map again.
TEST_F(DeletionTest, BrowserDeleteAsksWithTheNameAndDeletes)
{
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
    host::HostChannel hostChannel(false, QStringLiteral("/usr/bin/corvanta"));
    channel.host = &hostChannel;
    const QString file = home.writeFile(QStringLiteral("Pictures/a.jpg"), QByteArrayLiteral("a"));
    const QString hash = bytesFingerprint(QByteArrayLiteral("a"));
    addCopy(addFile(hash), QStringLiteral("pc_local"), file, std::nullopt);
    answer = DeleteScope::pc;
    runOnClock(safety().deleteBrowserFile(hash, QStringLiteral("a.jpg")));
    LocalizationScope::instance().setLocaleOverride(std::nullopt);
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0].startsWith(QStringLiteral("Delete from PC|Delete \"a.jpg\"?")));
    EXPECT_TRUE(mapHiddenDuringDialog);
    EXPECT_FALSE(controller->map().hideMapWebView());
    EXPECT_FALSE(onDisk(file));
    EXPECT_TRUE(onDisk(home.path() + QStringLiteral("/.local/share/Trash/files/a.jpg")));
    EXPECT_EQ(count(QStringLiteral("files")), 0);
}
