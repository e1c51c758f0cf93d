#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>

#include <sys/stat.h>

#include "kit/manual_clock.h"
#include "phone/file_receipt.h"
#include "phone_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

constexpr qint64 kMinute = 60'000;

class TransferCleanupTest : public PhoneTest {
protected:
    // A file below HOME last modified `ageMs` before the clock's now.
    QString aged(const QString &relative, qint64 ageMs, const QByteArray &bytes = "x")
    {
        const QString path = home.writeFile(relative, bytes);
        setAge(path, ageMs);
        return path;
    }
    void setAge(const QString &path, qint64 ageMs)
    {
        const qint64 when = clock.epochMs() - ageMs;
        const struct timespec times[2] = {{time_t(when / 1000), 0}, {time_t(when / 1000), 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
    }

    ManualClock clock;
};

} // namespace

// Only our own leftovers older than two hours go: spools and chunk folders (aged by
// their newest chunk), hidden temporary files below the media folders. Other people's
// files of any name stay, and links are not followed.
TEST_F(TransferCleanupTest, RemovesOnlyOurOldLeftovers)
{
    FakePhoneHost host;
    PhonePart part(host);
    const QString transfers = part.transfersFolder();
    const QString oldId = QStringLiteral("0123456789abcdef0123");
    const QString youngId = QStringLiteral("fedcba98765432100123");

    const QString oldChunk
        = aged(QDir(home.path()).relativeFilePath(chunkFilePath(transfers, oldId, 0)), 3 * 60 * kMinute);
    const QString youngChunk0
        = aged(QDir(home.path()).relativeFilePath(chunkFilePath(transfers, youngId, 0)), 3 * 60 * kMinute);
    aged(QDir(home.path()).relativeFilePath(chunkFilePath(transfers, youngId, 1)), 10 * kMinute);
    setAge(chunkFolderPath(transfers, oldId), 3 * 60 * kMinute);
    const QString oldSpool
        = aged(QDir(home.path()).relativeFilePath(transfers + QStringLiteral("/x.spool")), 3 * 60 * kMinute);
    const QString oldPart = aged(QStringLiteral("Pictures/DCIM/Camera/2021/.a.jpg.corvanta-part"), 3 * 60 * kMinute);
    const QString youngPart = aged(QStringLiteral("Music/.s.m4a.corvanta-part"), 10 * kMinute);
    const QString notes = aged(QStringLiteral("Documents/notes.c1"), 3 * 60 * kMinute);
    const QString report = aged(QStringLiteral("Documents/report.TMP"), 3 * 60 * kMinute);
    const QString chunkLike = aged(QStringLiteral("Pictures/a.jpg.c3"), 3 * 60 * kMinute);
    // A link from Pictures to a folder elsewhere holding a file of our temporary form.
    const QString outside = aged(QStringLiteral("elsewhere/.b.jpg.corvanta-part"), 3 * 60 * kMinute);
    ASSERT_TRUE(
        QFile::link(home.path() + QStringLiteral("/elsewhere"), home.path() + QStringLiteral("/Pictures/link")));

    runTask(part.removeOrphanTransferFiles());

    EXPECT_FALSE(QFileInfo::exists(oldChunk));
    EXPECT_FALSE(QFileInfo::exists(chunkFolderPath(transfers, oldId)));
    EXPECT_TRUE(QFileInfo::exists(youngChunk0));
    EXPECT_FALSE(QFileInfo::exists(oldSpool));
    EXPECT_FALSE(QFileInfo::exists(oldPart));
    for (const QString &kept : {youngPart, notes, report, chunkLike, outside}) {
        SCOPED_TRACE(kept.toStdString());
        EXPECT_TRUE(QFileInfo::exists(kept));
    }
    QStringList lines = logLinesStartingWith(QStringLiteral("CORVANTA: rimosso "));
    lines.sort();
    QStringList expected{QStringLiteral("CORVANTA: rimosso chunk orfano: ") + chunkFolderPath(transfers, oldId),
        QStringLiteral("CORVANTA: rimosso tmp orfano: ") + oldPart,
        QStringLiteral("CORVANTA: rimosso tmp orfano: ") + oldSpool};
    expected.sort();
    EXPECT_EQ(lines, expected);
}
