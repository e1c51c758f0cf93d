#pragma once

#include <deque>
#include <ostream>

#include "backup_fixture.h"
#include "catalogue/late_schema.h"
#include "safety/copy_reconciliation.h"
#include "safety/repair_dialogs.h"
#include "safety/repair_host.h"
#include "texts/localization_scope.h"

// googletest finds PrintTo by argument-dependent lookup, so it has to sit in QString's own
// namespace, which these macros open when Qt is built inside one.
QT_BEGIN_NAMESPACE
// Failures print texts, not their code units.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace corvanta::testing {

class FakeRepairHost final : public RepairHost {
public:
    bool drives = true;
    int unsafeViewLeft = 0;
    // Raised by refreshAll(), nowhere else.
    int volumeManagerOpened = 0;

    bool drivesInitialised() const override { return drives; }
    void leaveUnsafeView() override { ++unsafeViewLeft; }
    QCoro::Task<> refreshAll() override
    {
        ++volumeManagerOpened;
        co_return;
    }
};

// The backup fixture with the repairs' host and dialogs: archive disks A (volume 2,
// "Disk") and C (volume 3), backup B (volume 7, "Safe"); the home volume is left out so
// that the name search sees the disks alone.
class RepairsTest : public BackupTest {
protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        runTask(createBackupOrphanLogTable(*db));
        auto fake = std::make_unique<FakeRepairHost>();
        // Taken before the move, which empties `fake`; the pointer does not own the host and is
        // valid only while the safety part keeps it.
        repair = fake.get();
        safety().setRepairHost(std::move(fake));
        // Set before setUpVolumes(), which writes this path into volume 3's row and the root map.
        otherPath = diskDir.path() + QStringLiteral("/C");
        setUpVolumes();
        QDir().mkpath(backupPath);
        safetyHost.thumbnailFolder = home.path() + QStringLiteral("/thumbs");
        QDir().mkpath(safetyHost.thumbnailFolder);
        savedPresenter
            = setRepairDialogPresenter([this](QObject *, RepairDialog dialog) { return answer(std::move(dialog)); });
    }
    void TearDown() override
    {
        // The installed presenter captures this fixture, so the earlier one goes back before the
        // fixture is destroyed.
        setRepairDialogPresenter(savedPresenter);
        setMountDeviceProbe(nullptr);
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        BackupTest::TearDown();
    }
    // Safe to repeat: the row for volume 3 is replaced and the root map assigned whole, so roots a
    // case added are dropped.
    void setUpVolumes()
    {
        exec(QStringLiteral("DELETE FROM volumes WHERE id = 1"));
        exec(QStringLiteral("INSERT OR REPLACE INTO volumes (id, label, root_path, scan_from) VALUES (3, 'C', '/', ?)"),
            sqlArgs(otherPath));
        QDir().mkpath(otherPath);
        host->roots = {{2, diskPath}, {3, otherPath}, {7, backupPath}};
    }
    // googletest does not call this by itself. The fake host's flag and counters are not reset
    // here and carry over between cases.
    void SetUpCase()
    {
        BackupTest::SetUpCase();
        exec(QStringLiteral("DELETE FROM tags"));
        exec(QStringLiteral("DELETE FROM backup_orphan_log"));
        QDir(otherPath).removeRecursively();
        setUpVolumes();
        QDir().mkpath(backupPath);
        dialogs.clear();
        answers.clear();
        onDialog = nullptr;
    }

    QCoro::Task<std::optional<bool>> answer(RepairDialog dialog)
    {
        dialogs << dialog.title + QStringLiteral(" | ") + dialog.text;
        // Runs before the reply is chosen, so a hook can still queue the answer to this very
        // dialog.
        if (onDialog)
            onDialog(dialog);
        std::optional<bool> given;
        // A queued nullopt counts as an answer and is used up. With {false} queued and two
        // yes-button dialogs, the first gets false and the second, finding the queue empty, gets
        // true; without a yes button it would get nullopt.
        if (!answers.empty()) {
            given = answers.front();
            answers.pop_front();
        } else if (dialog.yesButton) {
            given = true;
        }
        co_return given;
    }

    void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray read(const QString &path)
    {
        // The marker keeps a file that cannot be opened distinct from an empty one.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // A file on a volume's folder with its catalogue rows.
    qint64 addOn(qint64 volume, const QString &folder, const QString &relative, const QByteArray &bytes,
        std::optional<QString> name = std::nullopt, int status = 1)
    {
        write(folder + QLatin1Char('/') + relative, bytes);
        return addRowOn(volume, relative, bytes, name.value_or(QFileInfo(relative).fileName()), status);
    }
    qint64 addRowOn(
        qint64 volume, const QString &relative, const QByteArray &bytes, const QString &name, int status = 1)
    {
        const QString hash = bytesFingerprint(bytes);
        // Equal bytes share a hash: adding them as a.jpg and then b.jpg keeps one files row, named
        // a.jpg, with two copies.
        exec(QStringLiteral("INSERT OR IGNORE INTO files (hash, name, size, media_type) VALUES (?, ?, ?, 0)"),
            sqlArgs(hash, name, qint64(bytes.size())));
        const qint64 id = fileIdOf(hash);
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
            sqlArgs(id, QString::number(volume), relative, status, volume));
        return id;
    }
    // "<device> <path> <status> <volume>" of a file's copies, sorted.
    QStringList copiesOf(qint64 fileId)
    {
        QStringList out;
        const auto found = runTask(selectRows(customSelect(*db,
            QStringLiteral("SELECT device_id, path, status, volume_id, uploaded_at FROM copies WHERE file_id = ?"),
            {SqlVariable::withInt(fileId)})));
        for (const ResultRow &r : found) {
            out << QStringLiteral("%1 %2 %3 %4%5")
                       .arg(readColumn<QString>(r, u"device_id"), readColumn<QString>(r, u"path"))
                       .arg(readColumn<qint64>(r, u"status"))
                       .arg(r.find(u"volume_id")->displayText())
                       .arg(r.find(u"uploaded_at")->isNull() ? QString() : QStringLiteral(" uploaded"));
        }
        out.sort();
        return out;
    }
    // The log since the case began, lines holding the tag.
    QStringList linesWith(const QString &tag) const
    {
        QStringList out;
        for (const QString &line : logMessages().mid(logMark)) {
            if (line.contains(tag))
                out << line;
        }
        return out;
    }
    QStringList filesBelow(const QString &folder) const
    {
        QStringList out;
        // Hidden and System also list dot files and broken links, so leftovers show up. `folder`
        // must not end in a slash, as one character past its length is cut.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(folder.size() + 1);
        out.sort();
        return out;
    }
    void makeSafe() { EXPECT_FALSE(drive(safety().makeSafe())); }

    FakeRepairHost *repair = nullptr;
    QString otherPath;
    QStringList dialogs;
    std::deque<std::optional<bool>> answers;
    std::function<void(const RepairDialog &)> onDialog;
    RepairDialogPresenter savedPresenter;
};

} // namespace corvanta::testing
