/*
 * Supplies the pieces that tests of the duplicate search run on: a host that records calls, a
 * catalogue base class with row writers, and helpers that wait for asynchronous work. The host
 * appends to an event list owned by the test, so calls can be compared in order with what other
 * objects write there. Tests fill the catalogue through the writers, lend it out with sharedDb()
 * and wait with pumpUntil or a WatchedTask.
 */
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <optional>

#include "catalogue/sqlite_connection.h"
#include "kit/catalogue_fixture.h"
#include "kit/duplicates_fakes.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "search/duplicates_host.h"

namespace corvanta::testing {

// The program around the finder: the catalogue of the test, events recorded in order.
class FakeDuplicatesHost final : public DuplicatesHost {
public:
    // The list is kept by reference and must outlive the host.
    FakeDuplicatesHost(QStringList &events, std::shared_ptr<CatalogueDatabase> db, std::optional<QString> file)
        : events(events)
        , db(std::move(db))
        , file(std::move(file))
    { }
    QObject *context() override { return &contextObject; }
    bool homeExists() const override { return mounted.load(); }
    void notifyChanged() override { }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return db; }
    std::optional<QString> catalogueFilePath() const override { return file; }
    QObject *uiContext() const override { return nullptr; }
    QCoro::Task<> prepareForSearchAction() override
    {
        events << QStringLiteral("prepare");
        co_return;
    }
    void onDialogClosed() override { events << QStringLiteral("map shown"); }
    bool mapInitialized() const override { return mapReady; }
    void runMapScript(const QString &script) override { events << QStringLiteral("script: ") + script; }
    QCoro::Task<> refreshPinsFromDb() override
    {
        // Counted apart from events, so a refresh doesn't disturb comparisons of the event order.
        ++refreshes;
        co_return;
    }
    VolumeRootMap volumeRoots() const override { return roots; }
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const override
    {
        // A copy without a volume keeps its stored path; otherwise the path is worked out against
        // the roots the test put in this host.
        if (!volumeId)
            return path;
        return absoluteCopyPath(path, scanFrom, rootPath, volumeId, roots);
    }
    void showDuplicatesNotice(const QString &text, qint64 durationMs) override
    {
        // A 3000 ms notice with the text "x" is recorded as "notice 3000: x".
        events << QStringLiteral("notice %1: %2").arg(durationMs).arg(text);
    }
    DuplicateServices duplicateServices() override { return services; }

    QStringList &events;
    std::shared_ptr<CatalogueDatabase> db;
    std::optional<QString> file;
    QObject contextObject;
    // Atomic, so a test can change it while another thread asks homeExists().
    std::atomic<bool> mounted{true};
    bool mapReady = true;
    int refreshes = 0;
    VolumeRootMap roots;
    DuplicateServices services;
};

// A real catalogue with small writers for the rows the duplicate searches read.
class DuplicatesCatalogueTest : public CatalogueTest {
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        LogService::initSync();
    }
    QStringList messages() const { return logMessagesIn(home.supportFolder()); }

    // The test's catalogue, shared without being owned.
    std::shared_ptr<CatalogueDatabase> sharedDb()
    {
        // The empty deleter leaves ownership with the fixture's db, so no copy of this pointer may
        // be used after the fixture lets the catalogue go.
        return std::shared_ptr<CatalogueDatabase>(db.get(), [](CatalogueDatabase *) {});
    }

    void addVolume(qint64 id, const QString &label, const QString &root = QString(),
        std::optional<QString> scanFrom = std::nullopt, std::optional<QString> serial = std::nullopt)
    {
        exec(QStringLiteral(
                 "INSERT INTO volumes (id, label, root_path, scan_from, serial_number) VALUES (?, ?, ?, ?, ?)"),
            sqlArgs(id, label, root, scanFrom, serial));
    }
    void addFile(qint64 id, const QString &hash, const QString &name, int mediaType = 0,
        std::optional<qint64> createdAt = std::nullopt, qint64 size = 100)
    {
        // The values follow the column list, not the parameter list: size is the last parameter
        // but is bound fourth. addCopy differs in the same way with volumeId.
        exec(QStringLiteral(
                 "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
            sqlArgs(id, hash, name, size, mediaType, createdAt));
    }
    void addCopy(qint64 id, qint64 fileId, std::optional<qint64> volumeId, const QString &path, int status = 0,
        const QString &device = QString())
    {
        exec(QStringLiteral(
                 "INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?, ?)"),
            sqlArgs(id, fileId, device, path, status, volumeId));
    }
    qint64 count(const QString &sql) { return scalar(sql); }
};

// Moves the manual clock's due timers and the event loop (workers answer in real time)
// until the condition holds; false when it did not within 20 s.
template<typename Condition>
bool pumpUntil(ManualClock &clock, Condition condition)
{
    // The limit is measured in real time, because the manual clock says nothing about how long
    // workers take.
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 20'000) {
        clock.runDue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Asked once more, so a condition met during the last pass still counts when the time has run
    // out.
    return condition();
}

// An eager task watched to its end.
struct WatchedTask {
    // The running coroutine holds a reference to finished, so the object must stay in place, and
    // alive, until the task ends.
    Q_DISABLE_COPY_MOVE(WatchedTask)
    explicit WatchedTask(QCoro::Task<> task)
        : watching(watch(std::move(task), finished))
    { }
    static QCoro::Task<> watch(QCoro::Task<> task, bool &flag)
    {
        // An exception from the task leaves here before the flag is set, so finished stays false
        // for a task that failed.
        co_await std::move(task);
        flag = true;
    }
    // Must stay declared before watching. The coroutine starts while watching is being initialized
    // and may set the flag right then; in the other order this initializer would put it back to
    // false.
    bool finished = false;
    QCoro::Task<> watching;
};

} // namespace corvanta::testing
