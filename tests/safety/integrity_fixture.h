/*
 * Lets tests run the integrity check and its repair directly on the temporary catalogue. The
 * issues returned by verify go to apply, which passes on the fixable ones, while storedIssues and
 * issueKeys read back what was recorded in the settings. Progress, held paths and the writer are
 * plain members that tests read or set between runs.
 */
#pragma once

#include <QDirIterator>

#include "catalogue/settings_store.h"
#include "host/host_channel.h"
#include "safety/deletion_fixture.h"
#include "safety/file_issues.h"
#include "safety/integrity_check.h"
#include "safety/system_trash.h"

namespace corvanta::testing {

// The deletion fixture with the integrity check's services: the real freedesktop Trash
// in the temporary HOME, and the watchers' holds recorded.
class IntegrityTest : public DeletionTest {
protected:
    // Built anew for each run, so a writer set by a test counts from the next call. The lambdas
    // use this fixture and its hostChannel, which must outlive the run.
    IntegrityServices services()
    {
        IntegrityServices s;
        s.catalogue = db;
        s.volumeRoots = controller->volumes()._volumeRoots();
        s.moveToTrash = [this](QString path) { return moveToSystemTrash(&hostChannel, path); };
        // Notes the path and still passes the hold on to the real volumes part.
        s.holdWatchedPath = [this](QString path, qint64 untilMs) {
            holds << path;
            controller->volumes().holdWatchedPath(path, untilMs);
        };
        s.writer = writer;
        return s;
    }
    QList<CopyIssue> verify()
    {
        // Cleared first, so the progress values belong to this run alone.
        found.clear();
        done = total = 0;
        return runTask(retroVerify(
            services(), [this](qsizetype n) { found << n; },
            [this](qint64 d, qint64 t) {
                done = d;
                total = t;
            }));
    }
    qint64 apply(const QList<CopyIssue> &issues)
    {
        // Lost files are left out: of one repair, one reRequest and two lost issues, two are
        // passed on.
        QList<CopyIssue> fixable;
        for (const CopyIssue &issue : issues) {
            if (issue.action() == RepairAction::repair || issue.action() == RepairAction::reRequest)
                fixable << issue;
        }
        return runTask(retroApply(services(), fixable, {}));
    }
    QList<FileIssue> storedIssues()
    {
        const SettingsStore settings(*db);
        return runTask(loadFileIssues(settings, *db));
    }
    // Gives entries such as "g.jpg:fileMissing", in the order they were loaded.
    QStringList issueKeys()
    {
        QStringList keys;
        for (const FileIssue &issue : storedIssues())
            keys << issue.name + QLatin1Char(':') + issue.reason;
        return keys;
    }
    QString trashFiles() const { return home.path() + QStringLiteral("/.local/share/Trash/files"); }
    // Every file name in the temporary mounts (helper folders and temporaries would show).
    QStringList filesUnder(const QString &root) const
    {
        QStringList names;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(root).relativeFilePath(it.next());
        // The iterator promises no order, so the names are sorted before tests compare them.
        names.sort();
        return names;
    }
    qint64 addCopyWithStatus(
        qint64 fileId, const QString &device, const QString &path, std::optional<qint64> volumeId, int status)
    {
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
            sqlArgs(fileId, device, path, status, volumeId));
        // The highest id is taken as the row just inserted, so it must be read before another
        // insert.
        return rows(QStringLiteral("SELECT MAX(id) FROM copies")).value(0).toLongLong();
    }

    host::HostChannel hostChannel{false, QStringLiteral("/usr/bin/corvanta")};
    // Empty by default; a test can set one that fails partway through a write.
    SafeWriteWriter writer;
    QStringList holds;
    QList<qsizetype> found;
    qint64 done = 0;
    qint64 total = 0;
};

} // namespace corvanta::testing
