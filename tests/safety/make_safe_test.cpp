/*
 * Runs makeSafe() on files and database rows laid out by each test, then checks what it left in
 * both. A file counts as safe once a second disk holds the same bytes: makeSafe() looks on the
 * other archives first and copies to the backup folder when none has them. The tests read the
 * outcome from the copies rows, the backup folder, the log lines and the recorded dialogs. Order
 * matters: SetUpCase() starts a case afresh, so rows, queued answers and dialog hooks have to come
 * after it and before makeSafe().
 */
#include <gtest/gtest.h>

#include "repairs_fixture.h"

namespace corvanta::testing {
namespace {

using MakeSafeTest = RepairsTest;

const QByteArray kPhoto("photo bytes of a.jpg");

// Dialogs are recorded as "title | text". Taking the section from field 1 to the end keeps the
// text whole even if it holds the separator again. The empty check is needed because last() must
// not be called on an empty list; without a dialog the result is a null string.
QString summary(const QStringList &dialogs)
{
    return dialogs.isEmpty() ? QString() : dialogs.last().section(QStringLiteral(" | "), 1);
}

// A file only on A goes to B's backup folder, recorded relative to B's scan folder.
TEST_F(MakeSafeTest, FileOnOneArchiveIsCopiedToTheBackup)
{
    SetUpCase();
    const qint64 id = addOn(2, diskPath, QStringLiteral("2021/a.jpg"), kPhoto);
    makeSafe();
    EXPECT_EQ(backupBytes(QStringLiteral("a.jpg")), kPhoto);
    // Each entry reads device, path, status, volume. The original keeps "2021/a.jpg" with status 1
    // on volume 2; the new row has status 0 on volume 7, and its path is just "a.jpg", so the 2021
    // folder is not carried over to the backup.
    EXPECT_EQ(copiesOf(id), (QStringList{QStringLiteral("2 2021/a.jpg 1 2"), QStringLiteral("7 a.jpg 0 7")}));
    EXPECT_EQ(summary(dialogs), QStringLiteral("1 file messi al sicuro su 1 verificati."));
    EXPECT_EQ(repair->unsafeViewLeft, 1);
    EXPECT_EQ(host->pinRefreshes, 1);
    // The map must be visible again when the run is over, whatever the dialogs did to it
    // meanwhile.
    EXPECT_FALSE(host->mapHidden);
}

// The same bytes under the same name on C: recorded there, nothing copied.
TEST_F(MakeSafeTest, IdenticalFileOnAnotherArchiveIsRecordedThere)
{
    SetUpCase();
    const qint64 id = addOn(2, diskPath, QStringLiteral("a.jpg"), kPhoto);
    // The twin sits in a subfolder on purpose: it has to be found by name anywhere below C's
    // folder, and the row must hold "x/a.jpg", the path where it really is, not the path the file
    // has on A.
    write(otherPath + QStringLiteral("/x/a.jpg"), kPhoto);
    makeSafe();
    EXPECT_EQ(copiesOf(id), (QStringList{QStringLiteral("2 a.jpg 1 2"), QStringLiteral("3 x/a.jpg 1 3")}));
    // The copy on C is already the second one, so nothing may be written to the backup.
    EXPECT_EQ(backupFiles(), QStringList{});
    EXPECT_EQ(summary(dialogs), QStringLiteral("1 file messi al sicuro su 1 verificati."));
    EXPECT_EQ(linesWith(QStringLiteral("Riparato (hash): a.jpg su C")).size(), 1);
}

// Another file of that name on C is never taken for this one; a camera name says so.
TEST_F(MakeSafeTest, NamesakeWithOtherBytesIsNotRecorded)
{
    struct Row {
        const char *name;
        int lines;
    };
    // Both names go through the same steps and end in the backup. They differ only in the log: the
    // camera-style name expects one line about the namesake on C, the plain name expects none.
    for (const Row &row : {Row{"IMG_000123.JPG", 1}, Row{"holiday.jpg", 0}}) {
        SCOPED_TRACE(row.name);
        SetUpCase();
        const QString name = QString::fromLatin1(row.name);
        const qint64 id = addOn(2, diskPath, name, kPhoto);
        // Same name, other bytes: a match by name alone would record a copy on C that does not
        // exist, and the file would wrongly pass as safe.
        write(otherPath + QLatin1Char('/') + name, "another camera's picture");
        makeSafe();
        EXPECT_EQ(
            copiesOf(id), (QStringList{QStringLiteral("2 %1 1 2").arg(name), QStringLiteral("7 %1 0 7").arg(name)}));
        EXPECT_EQ(backupBytes(name), kPhoto);
        EXPECT_EQ(linesWith(QStringLiteral("stesso nome, contenuto diverso su C, non registrato")).size(), row.lines);
        EXPECT_EQ(summary(dialogs), QStringLiteral("1 file messi al sicuro su 1 verificati."));
        EXPECT_FALSE(summary(dialogs).contains(QStringLiteral("trovati per nome")));
    }
}

// Something already at the destination: the same bytes count, other bytes stay and
// the file goes beside them.
TEST_F(MakeSafeTest, ExistingDestination)
{
    SetUpCase();
    const qint64 same = addOn(2, diskPath, QStringLiteral("same.jpg"), kPhoto);
    const QByteArray otherPhoto("other bytes");
    const qint64 taken = addOn(2, diskPath, QStringLiteral("taken.jpg"), otherPhoto);
    // These bytes are already in the backup folder but no row tells of them, so the run has only
    // the row to add.
    putBackup(QStringLiteral("same.jpg"), kPhoto);
    putBackup(QStringLiteral("taken.jpg"), "a different photo");
    makeSafe();
    EXPECT_EQ(copiesOf(same), (QStringList{QStringLiteral("2 same.jpg 1 2"), QStringLiteral("7 same.jpg 0 7")}));
    // The free name is the stem, an underscore, the first 8 characters of the content's
    // fingerprint and the extension, as in "taken_<8 characters>.jpg". Since it comes from the
    // content, the test can work it out beforehand.
    const QString namesake = QStringLiteral("taken_") + bytesFingerprint(otherPhoto).left(8) + QStringLiteral(".jpg");
    EXPECT_EQ(backupBytes(QStringLiteral("taken.jpg")), QByteArray("a different photo"));
    EXPECT_EQ(backupBytes(namesake), otherPhoto);
    EXPECT_EQ(
        copiesOf(taken), (QStringList{QStringLiteral("2 taken.jpg 1 2"), QStringLiteral("7 %1 0 7").arg(namesake)}));
}

// A phone-only file is forgotten with its thumbnail, its tags and title kept until the
// phone sends it again; a file received outside every volume ("pc_local") is the
// computer's and goes to the backup.
TEST_F(MakeSafeTest, PhoneOnlyFilesAreForgottenComputerFilesKept)
{
    SetUpCase();
    const QByteArray phoneBytes("only on the phone");
    const QString phoneHash = bytesFingerprint(phoneBytes);
    exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, 'p.jpg', 17, 0)"),
        sqlArgs(phoneHash));
    const qint64 phoneId = fileIdOf(phoneHash);
    // No volume_id is given, so it stays null; the diagnostic line checked below ends with
    // "volume_id=null" for that reason.
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'phone1', 'DCIM/p.jpg', 1)"),
        sqlArgs(phoneId));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'sea'), (?, 'Nonna')"), sqlArgs(phoneId, phoneId));
    exec(QStringLiteral("UPDATE files SET description = 'Estate 1998' WHERE id = ?"), sqlArgs(phoneId));
    const QString thumbnail = safetyHost.thumbnailFolder + QLatin1Char('/') + phoneHash + QStringLiteral(".jpg");
    write(thumbnail, "thumb");

    const QByteArray received("received from the phone");
    // This path is absolute and lies under HOME, outside the scan folders. The 'pc_local' device
    // is what tells such a file from a phone-only one, although neither row names a volume.
    const QString receivedPath = homePath + QStringLiteral("/Received/r.jpg");
    write(receivedPath, received);
    exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, 'r.jpg', 23, 0)"),
        sqlArgs(bytesFingerprint(received)));
    const qint64 receivedId = fileIdOf(bytesFingerprint(received));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'pc_local', ?, 1)"),
        sqlArgs(receivedId, receivedPath));

    makeSafe();
    EXPECT_EQ(fileIdOf(phoneHash), -1);
    EXPECT_TRUE(rows(QStringLiteral("SELECT 1 FROM copies WHERE file_id = %1").arg(phoneId)).empty());
    EXPECT_TRUE(rows(QStringLiteral("SELECT 1 FROM tags")).empty());
    EXPECT_FALSE(QFile::exists(thumbnail));
    EXPECT_EQ(backupBytes(QStringLiteral("r.jpg")), received);
    // The 'pc_local' row stays and the backup row joins it.
    EXPECT_EQ(copiesOf(receivedId).size(), 2);
    // The two counts are separate: the forgotten phone file is not among the "1 verificati", which
    // is the received file alone.
    EXPECT_EQ(summary(dialogs),
        QStringLiteral(
            "1 file messi al sicuro su 1 verificati.\n\n1 file \"solo dispositivo\" rimossi dal database: il "
            "telefono li reinvierà al prossimo sync."));
    const QStringList diag = linesWith(QStringLiteral("[PhoneOnlyDiag]"));
    ASSERT_EQ(diag.size(), 1);
    EXPECT_TRUE(diag[0].endsWith(QStringLiteral("path=\"DCIM/p.jpg\" status=1 volume_id=null"))) << qPrintable(diag[0]);

    // The phone sends the bytes again: the merge's own upsert brings the file row back,
    // and the user's tags and title come with it, once.
    for (int merge = 0; merge < 2; ++merge) {
        // The first pass inserts a new row with a NULL description, so the title can only come
        // from what was kept aside. The second pass takes the conflict branch, where COALESCE
        // falls back to the stored title. Running both shows that the tags are not added twice and
        // the title is not wiped.
        exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type, description) VALUES (?, 'p.jpg', 17, 0, "
                            "NULL) ON CONFLICT(hash) DO UPDATE SET description = COALESCE(NULLIF(excluded.description, "
                            "''), description)"),
            sqlArgs(phoneHash));
    }
    // The row is looked up by hash again because the old one was deleted and its id need not come
    // back. The assertion below stops the test before front() is called on an empty result.
    const qint64 back = fileIdOf(phoneHash);
    ASSERT_NE(back, -1);
    QStringList tags;
    for (const ResultRow &row : rows(QStringLiteral("SELECT tag FROM tags WHERE file_id = %1 ORDER BY tag").arg(back)))
        tags << readColumn<QString>(row, u"tag");
    EXPECT_EQ(tags, (QStringList{QStringLiteral("Nonna"), QStringLiteral("sea")}));
    EXPECT_EQ(readColumn<QString>(rows(QStringLiteral("SELECT description FROM files WHERE id = %1").arg(back)).front(),
                  u"description"),
        QStringLiteral("Estate 1998"));
    // Once given back, the kept tags and title must be gone, or a later merge could apply them
    // again over the user's newer edits.
    EXPECT_TRUE(rows(QStringLiteral("SELECT 1 FROM kept_annotations")).empty());
}

// A file given a computer copy while the user reads the confirmation is no longer phone-only.
TEST_F(MakeSafeTest, PhoneOnlyFileThatGainedACopyIsKept)
{
    SetUpCase();
    const QByteArray bytes("phone then disk");
    exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, 'p.jpg', 15, 0)"),
        sqlArgs(bytesFingerprint(bytes)));
    const qint64 id = fileIdOf(bytesFingerprint(bytes));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'phone1', 'DCIM/p.jpg', 1)"),
        sqlArgs(id));
    // The hook runs while the first dialog is open, after the phone-only files were picked out and
    // before any is removed. It clears itself so that the result dialog does not add the copy a
    // second time.
    onDialog = [&](const RepairDialog &) {
        write(diskPath + QStringLiteral("/p.jpg"), bytes);
        exec(QStringLiteral(
                 "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, '2', 'p.jpg', 1, 2)"),
            sqlArgs(id));
        onDialog = nullptr;
    };
    makeSafe();
    // The same id shows that the row was never deleted, not merely that one with this hash exists.
    EXPECT_EQ(fileIdOf(bytesFingerprint(bytes)), id);
    EXPECT_FALSE(summary(dialogs).contains(QStringLiteral("solo dispositivo")));
}

// Paths from a phone or a name from outside never lead a read or a write anywhere.
TEST_F(MakeSafeTest, OutsidePathsAreRefused)
{
    SetUpCase();
    // Known on another system's drive and on a phone that names a file of this HOME.
    const QByteArray secret("private key");
    write(homePath + QStringLiteral("/.ssh/id_rsa"), secret);
    exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, 'id_rsa', 11, 0)"),
        sqlArgs(bytesFingerprint(secret)));
    const qint64 id = fileIdOf(bytesFingerprint(secret));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'winpc', 'C:\\id_rsa', 1)"),
        sqlArgs(id));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'phone1', ?, 1)"),
        sqlArgs(id, homePath + QStringLiteral("/.ssh/id_rsa")));
    // The file itself is an ordinary x.jpg on A; only the name stored in its row climbs out of the
    // backup folder. The source can therefore be read, and the refusal has to come from the check
    // on the destination.
    const qint64 escaping = addOn(2, diskPath, QStringLiteral("x.jpg"), kPhoto, QStringLiteral("../../x.jpg"));
    makeSafe();
    EXPECT_EQ(backupFiles(), QStringList{});
    EXPECT_FALSE(QFile::exists(backupPath + QStringLiteral("/../../x.jpg")));
    // The empty srcPath shows that neither known path was even tried: the file named by the
    // phone's row does exist in HOME, yet it is reported as not found.
    EXPECT_EQ(linesWith(QStringLiteral("[MakeSafe] id_rsa: srcPath= exists=false")).size(), 1);
    EXPECT_EQ(linesWith(QStringLiteral("[MakeSafe] id_rsa: sorgente non trovata")).size(), 1);
    EXPECT_EQ(
        linesWith(QStringLiteral("Errore copia ../../x.jpg: destinazione fuori dalla cartella di backup")).size(), 1);
    EXPECT_EQ(copiesOf(id).size(), 2);
    EXPECT_EQ(copiesOf(escaping).size(), 1);
}

// What the result says when nothing could be done, and where the backup disk stands.
TEST_F(MakeSafeTest, NothingDone)
{
    const QString none = QStringLiteral(
        "Nessun disco di backup configurato: i file non possono essere copiati da nessuna parte.\n\nCollega un nuovo "
        "disco esterno e scegli \"Copia di sicurezza\", oppure apri Gestione Volumi e attiva l'opzione di backup su un "
        "disco già indicizzato.");
    const QString notFound = QStringLiteral(
        "Nessun file trovato sui volumi collegati.\nProva a collegare eventuali dischi esterni mancanti.");
    struct Row {
        const char *name;
        std::function<void()> arrange;
        QString text;
    };
    // The changes are lambdas because they must wait until SetUpCase() has built the state they
    // alter. Only the first entry leaves no backup volume configured at all, so it alone expects
    // the longer text.
    const std::vector<Row> table{
        {"no backup volume", [&] { exec(QStringLiteral("DELETE FROM volumes WHERE id = 7")); }, none},
        {"backup unplugged", [&] { host->roots.remove(7); }, notFound},
        {"another disk at its root", [&] { host->otherDiskAtRoot.insert(7); }, notFound},
        {"backup folder outside its scan folder",
            [&] {
                exec(QStringLiteral("UPDATE volumes SET scan_from = ? WHERE id = 7"),
                    sqlArgs(homePath + QStringLiteral("/Elsewhere")));
            },
            notFound},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        SetUpCase();
        // The folder exists in each case, so no refusal can be put down to its absence.
        QDir().mkpath(backupPath);
        addOn(2, diskPath, QStringLiteral("a.jpg"), kPhoto);
        addOn(2, diskPath, QStringLiteral("b.jpg"), "bytes of b");
        row.arrange();
        makeSafe();
        EXPECT_EQ(summary(dialogs), row.text);
        EXPECT_TRUE(backupRows().isEmpty());
        EXPECT_EQ(backupFiles(), QStringList{});
        // The whole prefix "backup folder" is needed, since "backup unplugged" begins with
        // "backup" too.
        const bool outside = QString::fromLatin1(row.name).startsWith(QLatin1String("backup folder"));
        EXPECT_EQ(linesWith(QStringLiteral("cartella di backup fuori dalla cartella del volume 7, salto: ")).size(),
            outside ? 1 : 0);
        // That refusal is the user's to know, not blamed on a missing disk alone.
        EXPECT_EQ(host->notices.contains(currentTexts().backupFolderOutsideScanFolderText(
                                             backupPath, homePath + QStringLiteral("/Elsewhere"))
                      + QStringLiteral(" (4000 ms)")),
            outside);
    }
}

// Cancel leaves everything as it was.
TEST_F(MakeSafeTest, CancelChangesNothing)
{
    // An explicit no and a dialog closed without an answer must have the same effect.
    for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
        SetUpCase();
        const qint64 id = addOn(2, diskPath, QStringLiteral("a.jpg"), kPhoto);
        answers.push_back(answer);
        makeSafe();
        // Only the question was shown. A result dialog after it would make the count 2.
        EXPECT_EQ(dialogs.size(), 1);
        EXPECT_EQ(copiesOf(id).size(), 1);
        EXPECT_EQ(backupFiles(), QStringList{});
        EXPECT_FALSE(host->mapHidden);
    }
}

} // namespace
} // namespace corvanta::testing
