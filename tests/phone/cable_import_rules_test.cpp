/*
 * Checks the rules of the cable import that need no controller: which sub-folder and destination a
 * file gets, which volumes qualify, which files a source lists, and how one file is copied. The
 * path rules are tested on plain strings, the rest on real files in a temporary folder. The copy
 * tests inspect what importOneFile reports and also what is left on disk, and pass in their own
 * writer to fail a copy or interfere with it midway.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <memory>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "kit/file_contents.h"
#include "kit/temp_home.h"
#include "phone/cable_import.h"

using namespace corvanta;
using corvanta::testing::fileBytes;
using corvanta::testing::writeFileAt;

namespace {

// utime works in whole seconds, so the milliseconds are cut off: 1,600,000,000,999 would be stored
// as 1,600,000,000 s. A failed ASSERT leaves only this helper, not the calling test.
void setModifiedMs(const QString &path, qint64 epochMs)
{
    struct utimbuf times { };
    times.actime = times.modtime = time_t(epochMs / 1000);
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Every entry of a folder tree, relative and sorted, hidden ones included.
QStringList entries(const QString &root)
{
    // Folders are not listed themselves, only what they hold, so an empty folder adds nothing. A
    // root that does not exist also gives an empty list.
    QStringList out;
    QDir dir(root);
    for (const QFileInfo &info :
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        // isDir() follows links, so the second test is needed to list a linked folder as a single
        // name instead of walking into it.
        if (info.isDir() && !info.isSymLink()) {
            for (const QString &inner : entries(info.filePath()))
                out << info.fileName() + QLatin1Char('/') + inner;
        } else {
            out << info.fileName();
        }
    }
    return out;
}

class CableImportFiles : public ::testing::Test {
protected:
    // An empty argument gives the folder with its closing slash, which the listing test uses as
    // the prefix to cut off.
    QString path(const QString &relative) const { return dir.path() + QLatin1Char('/') + relative; }
    QTemporaryDir dir;
};

} // namespace

// The sub-folder follows the extension from the last dot, in any case.
TEST(CableImportRules, FolderForExtension)
{
    struct Case {
        const char *name;
        const char *folder;
    };
    // An empty folder means that the extension belongs to none of the three kinds. "pack.tar.gz"
    // is judged by "gz" alone, and "README" has no extension at all.
    const Case cases[] = {
        {"IMG_0001.JPG", "Pictures"},
        {"a.heic", "Pictures"},
        {"raw.DNG", "Pictures"},
        {"clip.MOV", "Videos"},
        {"cam.m2ts", "Videos"},
        {"notes.txt", "Documents"},
        {"talk.odp", "Documents"},
        {"pack.zip", ""},
        {"pack.tar.gz", ""},
        {"README", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(usbImportFolderFor(importExtensionOf(QString::fromUtf8(c.name))), QString::fromUtf8(c.folder))
            << c.name;
    }
}

// A destination keeps the path below the source, with or without its closing slash.
TEST(CableImportRules, DestinationKeepsThePathBelowTheSource)
{
    struct Case {
        const char *root;
        const char *source;
        const char *file;
        const char *expected;
    };
    // In the first row "/s/DCIM" is cut from the file's path and "Camera/a.jpg" is added below
    // "/m/A/Lib/Pictures". A file outside the source has no such remainder, so only its name is
    // kept, as the last row shows.
    const Case cases[] = {
        {"/m/A/Lib", "/s/DCIM", "/s/DCIM/Camera/a.jpg", "/m/A/Lib/Pictures/Camera/a.jpg"},
        {"/m/A/", "/s/DCIM/", "/s/DCIM/a.jpg", "/m/A/Pictures/a.jpg"},
        {"/m/A/Lib", "/s/DCIM", "/elsewhere/b.jpg", "/m/A/Lib/Pictures/b.jpg"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(usbImportDestination(QString::fromUtf8(c.root), QStringLiteral("Pictures"),
                      QString::fromUtf8(c.source), QString::fromUtf8(c.file)),
            QString::fromUtf8(c.expected));
    }
}

// A root that is itself a kind's folder takes that kind's files without a sub-folder:
// named so in any case, or the user's own folder of that kind under its own name.
TEST(CableImportRules, KindFolderRootTakesNoSubFolder)
{
    corvanta::testing::TempHome home;
    // Gives pictures and videos folder names of the user's own. For the rows that use them to
    // hold, $HOME must resolve to the temporary home. Documents gets no entry here.
    home.writeFile(QStringLiteral(".config/user-dirs.dirs"),
        "XDG_PICTURES_DIR=\"$HOME/Immagini\"\nXDG_VIDEOS_DIR=\"$HOME/Filmati\"\n");
    struct Case {
        QString root;
        const char *kind;
        const char *sub;
    };
    // The match is per kind: a root named Pictures still gets a Videos sub-folder for videos, and
    // the user's Immagini folder still gets one for documents.
    const Case cases[] = {
        {QStringLiteral("/m/A/Lib"), "Pictures", "Pictures"},
        {QStringLiteral("/m/A/Pictures"), "Pictures", ""},
        {QStringLiteral("/m/A/pictures/"), "Pictures", ""},
        {QStringLiteral("/m/A/Pictures"), "Videos", "Videos"},
        {home.path() + QStringLiteral("/Immagini"), "Pictures", ""},
        {home.path() + QStringLiteral("/Filmati"), "Videos", ""},
        {home.path() + QStringLiteral("/Immagini"), "Documents", "Documents"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root.toStdString() + " " + c.kind);
        const QString sub = importSubFolderUnder(c.root, QString::fromUtf8(c.kind));
        EXPECT_EQ(sub, QString::fromUtf8(c.sub));
    }
    // An empty sub-folder must not leave a double slash in the destination.
    EXPECT_EQ(usbImportDestination(QStringLiteral("/m/A/Pictures"), QString(), QStringLiteral("/s/DCIM"),
                  QStringLiteral("/s/DCIM/Camera/a.jpg")),
        QStringLiteral("/m/A/Pictures/Camera/a.jpg"));
}

// Only volumes that are not ignored, not backups and have a scan folder take an import.
TEST(CableImportRules, LibraryVolume)
{
    // Each refused volume differs from plain in one respect, so a failure points to a single
    // condition. "/" counts as a scan folder; a default Volume has none.
    Volume plain;
    plain.scanFrom = QStringLiteral("/");
    Volume ignored = plain;
    ignored.ignored = true;
    Volume backup = plain;
    backup.isBackup = true;
    Volume noFolder;
    EXPECT_TRUE(isLibraryVolume(plain));
    EXPECT_FALSE(isLibraryVolume(ignored));
    EXPECT_FALSE(isLibraryVolume(backup));
    EXPECT_FALSE(isLibraryVolume(noFolder));
}

// The source holds the destination when it is the destination's folder or one above,
// through links too; a folder inside the destination does not.
TEST_F(CableImportFiles, SourceHoldingTheDestination)
{
    // A source that holds the library would offer the library's own files for import. "disk/Lib"
    // is the trap among the cases: it is a prefix of "disk/Library" as text but not a folder above
    // it, so paths must be compared by whole components.
    QDir().mkpath(path(QStringLiteral("disk/Library/Inbox")));
    QFile::link(path(QStringLiteral("disk")), path(QStringLiteral("alias")));
    struct Case {
        QString source;
        bool holds;
    };
    const QList<Case> cases = {
        {path(QStringLiteral("disk/Library")), true},
        {path(QStringLiteral("disk/Library/")), true},
        {path(QStringLiteral("disk")), true},
        {path(QStringLiteral("alias")), true},
        {QStringLiteral("/"), true},
        {path(QStringLiteral("disk/Library/Inbox")), false},
        {path(QStringLiteral("disk/Lib")), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(importSourceHoldsDestination(c.source, path(QStringLiteral("disk/Library"))), c.holds)
            << c.source.toStdString();
}

// Only regular files are listed, links neither followed nor listed, in path order; a
// name that is not UTF-8 is listed without a path to open; a missing source fails.
TEST_F(CableImportFiles, ListingKeepsRegularFiles)
{
    writeFileAt(path(QStringLiteral("src/b.jpg")), "b");
    writeFileAt(path(QStringLiteral("src/Camera/a.jpg")), "a");
    writeFileAt(path(QStringLiteral("elsewhere/c.jpg")), "c");
    QFile::link(path(QStringLiteral("elsewhere/c.jpg")), path(QStringLiteral("src/link.jpg")));
    QFile::link(path(QStringLiteral("elsewhere")), path(QStringLiteral("src/folder-link")));
    // The byte 0xff never occurs in UTF-8, so the name is built as raw bytes and created with
    // fopen; a QString could not carry it unchanged.
    const QByteArray bad = QFile::encodeName(path(QStringLiteral("src/Camera"))) + "/\xff.jpg";
    FILE *raw = ::fopen(bad.constData(), "wb");
    ASSERT_TRUE(raw);
    ::fclose(raw);

    const ImportListing listed = listImportSource(path(QStringLiteral("src")));
    ASSERT_FALSE(listed.error.has_value());
    QStringList seen;
    // A valid name is shown relative to the temporary folder. An undecodable one has no usable
    // path, so its folder is shown in full instead. Camera comes before b.jpg because capitals
    // sort before small letters.
    for (const ImportSourceFile &file : listed.files)
        seen << (file.validName ? file.path.mid(path(QString()).size()) : QStringLiteral("bad in ") + file.folder);
    EXPECT_EQ(seen,
        (QStringList{QStringLiteral("src/Camera/a.jpg"), QStringLiteral("bad in ") + path(QStringLiteral("src/Camera")),
            QStringLiteral("src/b.jpg")}));

    // QDir cannot remove a name it cannot decode.
    ::unlink(bad.constData());

    // A missing source must report an error, since an empty list alone would look like an empty
    // card.
    const ImportListing missing = listImportSource(path(QStringLiteral("gone")));
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(*missing.error, QStringLiteral("No such file or directory"));
}

// A taken name holding other bytes is never replaced: the copy takes the next free
// number, each taken number judged by content, and equal content is skipped.
TEST_F(CableImportFiles, TakenNamesJudgedByContent)
{
    const QByteArray incoming(1000, 'n');
    const QString source = writeFileAt(path(QStringLiteral("src/a.jpg")), incoming);
    // A fixed time in the past makes the later comparison of times meaningful: a copy that failed
    // to carry the time over would be dated now.
    setModifiedMs(source, 1'600'000'000'000);
    struct Case {
        const char *what;
        QList<QPair<QString, QByteArray>> present;
        ImportFileOutcome outcome;
        QString finalName;
    };
    // In the "numbered taken too" case a.jpg and a (2).jpg both have the right size but other
    // bytes, so the copy moves on to a (3).jpg. A folder at the name counts as taken as well. The
    // second import at the end of each round must walk the same numbers and find its own copy,
    // otherwise repeating an import would pile up duplicates.
    const QList<Case> cases = {
        {"free", {}, ImportFileOutcome::Copied, "a.jpg"},
        {"other size", {{"a.jpg", QByteArray(10, 'o')}}, ImportFileOutcome::Copied, "a (2).jpg"},
        {"same size, other bytes", {{"a.jpg", QByteArray(1000, 'o')}}, ImportFileOutcome::Copied, "a (2).jpg"},
        {"numbered taken too", {{"a.jpg", QByteArray(1000, 'o')}, {"a (2).jpg", QByteArray(1000, 'p')}},
            ImportFileOutcome::Copied, "a (3).jpg"},
        {"same bytes", {{"a.jpg", incoming}}, ImportFileOutcome::Skipped, "a.jpg"},
        {"same bytes under a number", {{"a.jpg", QByteArray(5, 'o')}, {"a (2).jpg", incoming}},
            ImportFileOutcome::Skipped, "a (2).jpg"},
        {"a folder at the name", {{"a.jpg/x", "x"}}, ImportFileOutcome::Copied, "a (2).jpg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = path(QStringLiteral("dest"));
        // Each case starts without the destination folder, so in the "free" case importOneFile has
        // to create it.
        QDir(folder).removeRecursively();
        for (const auto &[name, bytes] : c.present)
            writeFileAt(folder + QLatin1Char('/') + name, bytes);
        const ImportFileResult result = importOneFile(source, folder + QStringLiteral("/a.jpg"));
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.finalPath, folder + QLatin1Char('/') + c.finalName);
        // Holds for a skipped file too: the path reported is then the existing file with equal
        // content.
        EXPECT_EQ(fileBytes(result.finalPath), incoming);
        for (const auto &[name, bytes] : c.present)
            EXPECT_EQ(fileBytes(folder + QLatin1Char('/') + name), bytes) << name.toStdString();
        if (c.outcome == ImportFileOutcome::Copied) {
            EXPECT_EQ(QFileInfo(result.finalPath).lastModified(), QFileInfo(source).lastModified());
        }
        // Judged again, the same source is found there.
        EXPECT_EQ(importOneFile(source, folder + QStringLiteral("/a.jpg")).outcome, ImportFileOutcome::Skipped);
    }
}

// A name another writer takes while the copy runs is never replaced, and is judged as a
// name found taken.
TEST_F(CableImportFiles, NameTakenDuringTheCopy)
{
    const QByteArray incoming(1000, 'n');
    const QString source = writeFileAt(path(QStringLiteral("src/a.jpg")), incoming);
    const QString target = path(QStringLiteral("dest/a.jpg"));
    struct Case {
        const char *what;
        QByteArray other;
        ImportFileOutcome outcome;
        QStringList files;
    };
    // The expected files are in the order of entries(): "a (2).jpg" precedes "a.jpg" because a
    // space sorts before a dot.
    const QList<Case> cases = {
        {"other bytes", QByteArray(1000, 'o'), ImportFileOutcome::Copied, {"a (2).jpg", "a.jpg"}},
        {"the same bytes", incoming, ImportFileOutcome::Skipped, {"a.jpg"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(path(QStringLiteral("dest"))).removeRecursively();
        // The flag is shared, so copies of the writer see the same state and the rival file is
        // planted once, however many calls the copy takes.
        auto planted = std::make_shared<std::atomic<bool>>(false);
        const QByteArray other = c.other;
        const ImportFileResult result
            = importOneFile(source, target, [planted, target, other](int fd, const char *data, qint64 count) -> qint64 {
                  // The first call comes after the target was found free and before any byte of
                  // the copy is written. Planting the file here means the final step of giving the
                  // copy its name meets a name that is now taken.
                  if (!planted->exchange(true))
                      writeFileAt(target, other);
                  return ::write(fd, data, size_t(count));
              });
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(fileBytes(target), c.other);
        // Hidden files are listed too, so a temporary file left behind after the skip would show
        // up here.
        EXPECT_EQ(entries(path(QStringLiteral("dest"))), c.files);
    }
}

// A failed copy, at once or halfway, leaves neither the final name nor a temporary file;
// a folder that cannot be made stops the run.
TEST_F(CableImportFiles, FailuresLeaveNothingBehind)
{
    const QString source = writeFileAt(path(QStringLiteral("src/a.jpg")), QByteArray(4000, 'a'));
    struct Case {
        const char *what;
        SafeWriteWriter writer;
    };
    // Counts the writer's calls for the halfway case and is never reset, so that case can run only
    // once with this counter.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const QList<Case> cases = {
        {"at once",
            [](int, const char *, qint64) -> qint64 {
                // The writer follows the convention of ::write: -1 signals failure and errno holds
                // the reason.
                errno = EIO;
                return -1;
            }},
        {"halfway",
            [calls](int fd, const char *data, qint64 count) -> qint64 {
                // fetch_add returns the old value, so only the first call writes. If it is handed
                // all 4000 bytes it stores 2000, and the copy must call again for the rest, which
                // then fails as a full disk.
                if (calls->fetch_add(1) == 0)
                    return ::write(fd, data, size_t(count / 2));
                errno = ENOSPC;
                return -1;
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ImportFileResult result = importOneFile(source, path(QStringLiteral("dest/a.jpg")), c.writer);
        EXPECT_EQ(result.outcome, ImportFileOutcome::Failed);
        EXPECT_FALSE(result.error.isEmpty());
        // Both cases use the same destination without clearing it, so the first must leave nothing
        // for the second to meet.
        EXPECT_EQ(entries(path(QStringLiteral("dest"))), QStringList());
    }
    // Copied rather than Skipped, and under the plain name, confirms that the failed attempts left
    // nothing that counts as taken.
    EXPECT_EQ(importOneFile(source, path(QStringLiteral("dest/a.jpg"))).outcome, ImportFileOutcome::Copied);
    EXPECT_EQ(fileBytes(path(QStringLiteral("dest/a.jpg"))), QByteArray(4000, 'a'));

    // A regular file stands where a parent folder is needed, so the folder cannot be created. The
    // outcome is Stopped, not Failed, and the error names the folder instead of the file.
    writeFileAt(path(QStringLiteral("blocked")), "a file where a folder should be");
    const ImportFileResult blocked = importOneFile(source, path(QStringLiteral("blocked/Pictures/a.jpg")));
    EXPECT_EQ(blocked.outcome, ImportFileOutcome::Stopped);
    EXPECT_TRUE(blocked.error.contains(path(QStringLiteral("blocked/Pictures"))));
}

// Only our temporary files older than the cutoff go, and only in the folder given.
TEST_F(CableImportFiles, LeftoversOlderThanTheCutoff)
{
    const qint64 now = 1'700'000'000'000;
    struct Entry {
        const char *name;
        qint64 ageMs;
        bool removed;
    };
    // With ages of three hours and one hour, the age limit must lie between them. c.jpg is old
    // enough but lacks the temporary name, and the file in inner has both the name and the age but
    // lies one folder too deep.
    const Entry entries_[] = {
        {".a.jpg.corvanta-part", 3 * 3600 * 1000, true},
        {".b.jpg.corvanta-part", 3600 * 1000, false},
        {"c.jpg", 3 * 3600 * 1000, false},
        {"inner/.d.jpg.corvanta-part", 3 * 3600 * 1000, false},
    };
    // The time is set after the write, because writing would date the file to the present. The
    // cutoff is passed in as a value, so the fixed now works whatever the real clock says.
    for (const Entry &e : entries_)
        setModifiedMs(writeFileAt(path(QStringLiteral("dest/") + QString::fromUtf8(e.name)), "x"), now - e.ageMs);
    // The result is the number of files removed; the loop below checks that it was the right one.
    EXPECT_EQ(removeImportLeftovers(path(QStringLiteral("dest")), now - kImportLeftoverAgeMs), 1);
    for (const Entry &e : entries_)
        EXPECT_EQ(QFileInfo::exists(path(QStringLiteral("dest/") + QString::fromUtf8(e.name))), !e.removed) << e.name;
}
