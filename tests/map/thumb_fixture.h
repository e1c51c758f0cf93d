/*
 * Shared ground for thumbnail tests: a settable host, a fixture that starts a fresh log for each
 * test and searches its lines, and helpers that run external tools and inspect the images they
 * make. A test fills the host's fields, hands it to the code under test, then reads the counters,
 * scripts and log lines left behind.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QStringList>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "kit/log_lines.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "map/thumbnail_host.h"
#include "safety/file_issues.h"

namespace corvanta::testing {

// The controller as the thumbnail work sees it, with every answer settable.
class FakeThumbnailHost final : public ThumbnailHost {
public:
    bool mounted = true;
    int redraws = 0;
    std::shared_ptr<CatalogueDatabase> db;
    // Both db and store start out null and must be set before addFileIssue is called, which
    // dereferences them.
    std::unique_ptr<SettingsStore> store;
    VolumeRootMap roots;
    bool phoneActive = false;
    bool backup = false;
    bool mirror = false;
    int pinRefreshes = 0;
    QStringList scripts;

    bool homeExists() const override { return mounted; }
    // The change is applied even when mounted is false; only the count depends on it. The flag is
    // read afterwards, so a change that clears mounted is not counted as a redraw.
    void redraw(const std::function<void()> &change) override
    {
        change();
        if (mounted)
            ++redraws;
    }
    std::shared_ptr<CatalogueDatabase> catalogue() const override { return db; }
    const SettingsStore *settings() const override { return store.get(); }
    VolumeRootMap volumeRoots() const override { return roots; }
    bool phoneSyncActive() const override { return phoneActive; }
    bool backupRunning() const override { return backup; }
    bool mirrorRunning() const override { return mirror; }
    QCoro::Task<> addFileIssue(QString hash, QString name, QString path, QString reason) override
    {
        // The qualified name picks the free function; unqualified, the lookup would stop at this
        // member. The issue is therefore really stored, not just recorded.
        co_await corvanta::addFileIssue(*store, *db, hash, name, path, reason);
    }
    QCoro::Task<> refreshPins() override
    {
        ++pinRefreshes;
        co_return;
    }
    void runMapScript(const QString &script) override { scripts << script; }
    QString thumbnailsClearedText() const override { return QStringLiteral("cleared"); }
};

// A temporary home with the log going to its support folder.
class ThumbTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // Reset comes before init so that logging starts anew instead of carrying on with state
        // from an earlier test.
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override { LogService::resetForTesting(); }

    QStringList logLines() const { return logFileLines(); }
    bool logged(const QString &line) const { return logLines().contains(line); }
    QStringList loggedStartingWith(const QString &start) const
    {
        // Escaping makes the given text literal, so a start such as "done (2)" matches its
        // brackets as they stand, and the anchor rejects lines that merely contain it.
        return logLines().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(start)));
    }
};

inline QString thumbnailerProgram()
{
    return QStringLiteral(CORVANTA_THUMBNAILER_PATH);
}

// Runs a tool that makes a fixture; fails the test when it cannot.
inline bool runFixtureTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // Error output is merged into standard output, so the one readAll() below reports both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The wait is limited to 120000 ms and also fails when the program cannot be started; the exit
    // code is looked at only after the process has finished.
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller has to check
        // the result before using the fixture.
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAll().toStdString();
        return false;
    }
    return true;
}

// Width and height of an image file, (0, 0) when unreadable.
QSize imageSize(const QString &path);
QSize imageSize(const QByteArray &bytes);
// A whole JPEG: SOI at the start, EOI at the end.
bool isWholeJpeg(const QByteArray &bytes);

} // namespace corvanta::testing
