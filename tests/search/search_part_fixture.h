/*
 * Lets a test drive the search part of a started controller and read back what it asked of its
 * neighbours. A host wrapper forwards questions about state to the controller's own host, and
 * turns the calls meant for the map page and the other parts into lines of two string lists. The
 * fixture owns the lists, the wrapper and a database handle, and installs the wrapper before the
 * catalogue is set and the controller started. Tests then type or submit text, spin until an
 * answer has come, and compare lists, pins and log.
 */
#pragma once

#include <QFuture>
#include <QStringList>

#include <ctime>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"
#include "search/search_fixture.h"
#include "search/search_host.h"
#include "search/search_part.h"
#include "shell/shell_fakes.h"

namespace corvanta::testing {

// The controller's own host, with the map page and the neighbours recorded instead.
class RecordingSearchHost final : public SearchHost {
public:
    RecordingSearchHost(SearchHost &inner, QStringList &calls, QStringList &scripts)
        : m_inner(inner)
        , m_calls(calls)
        , m_scripts(scripts)
    { }
    QObject *context() override { return m_inner.context(); }
    bool homeExists() const override { return m_inner.homeExists(); }
    void notifyChanged() override { m_inner.notifyChanged(); }
    std::shared_ptr<CatalogueDatabase> catalogueDatabase() const override { return m_inner.catalogueDatabase(); }
    MapPart &mapPart() override { return m_inner.mapPart(); }
    bool browserOpen() const override { return m_inner.browserOpen(); }
    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const override
    {
        return m_inner.resolveCopyPath(path, scanFrom, rootPath, volumeId);
    }
    QString homeDirectory() const override { return m_inner.homeDirectory(); }

    // Scripts go to a list of their own, so a test can compare the whole of calls without listing
    // what was sent to the map.
    void runMapScript(const QString &script) override { m_scripts << script; }
    QCoro::Task<> refreshPinsFromDb() override
    {
        m_calls << QStringLiteral("refreshPins");
        co_return;
    }
    void focusMapWebView() override { m_calls << QStringLiteral("focusMapWebView"); }
    QCoro::Task<> prepareForSearchAction() override
    {
        m_calls << QStringLiteral("prepareForAction");
        co_return;
    }
    void onDialogClosed() override { m_calls << QStringLiteral("onDialogClosed"); }
    QCoro::Task<> cleanupPhantomRecords() override
    {
        m_calls << QStringLiteral("cleanupPhantomRecords");
        co_return;
    }
    void mergePlaceResults(const QString &query, qint64 generation, const QList<MapPin> &gps) override
    {
        m_calls << QStringLiteral("place %1 %2 %3").arg(query).arg(generation).arg(gps.size());
    }
    // The number is filled in before the text, so a percent sign inside the notice is not taken
    // for a marker.
    void showNotice(const QString &text, qint64 durationMs) override
    {
        m_calls << QStringLiteral("notice %1 %2").arg(durationMs).arg(text);
    }

private:
    // Borrowed: the host and both lists must outlive this object.
    SearchHost &m_inner;
    QStringList &m_calls;
    QStringList &m_scripts;
};

// The future is taken by value because the coroutine keeps its parameters while suspended; a
// reference could dangle by then.
inline QCoro::Task<> waitOn(QFuture<void> future)
{
    co_await future;
}

// A started controller whose search part records its neighbours, over a real
// catalogue, with the Rome time zone.
class SearchPartTest : public ControllerTest {
protected:
    void SetUp() override
    {
        // Set before the controller exists, so local days in queries and log lines come out the
        // same on any machine.
        qputenv("TZ", "Europe/Rome");
        tzset();
        ControllerTest::SetUp();
        HomeParts parts;
        parts.search = [this](SearchHost &h) {
            recorder = std::make_unique<RecordingSearchHost>(h, calls, scripts);
            return std::make_unique<SearchPart>(*recorder);
        };
        make(std::move(parts));
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        controller->start();
        clock.runDue();
        setLogLevel(0);
    }
    void TearDown() override
    {
        setLogLevel(0);
        ControllerTest::TearDown();
        // Closed only after the base has torn down, as the controller shares this handle. It is
        // null when SetUp stopped early.
        if (db)
            runTask(closeCatalogueDatabase(*db));
    }
    SearchPart &search() { return controller->search(); }
    void exec(const QString &sql) { runTask(executeSql(*controller->catalogueDatabase(), sql)); }
    // Without a latitude both coordinates are NULL. The name is pasted between single quotes, so
    // it must not hold one.
    void addFile(int id, const QString &name, std::optional<double> lat = std::nullopt,
        qint64 createdAt = 1'600'000'000'000, int mediaType = 0)
    {
        exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type, created_at, lat, lng) VALUES (%1, 'h%1', "
                            "'%2', %3, %4, %5, %6)")
                 .arg(id)
                 .arg(name)
                 .arg(mediaType)
                 .arg(createdAt)
                 .arg(lat ? QString::number(*lat) : QStringLiteral("NULL"))
                 .arg(lat ? QStringLiteral("12.4964") : QStringLiteral("NULL")));
    }
    QStringList searchLines() const { return logMessages().filter(QStringLiteral("[SEARCH]")); }
    // Types into the field as the control panel does.
    void type(const QString &text)
    {
        search().setSearchText(text);
        search().onSearchTextChanged(text);
    }
    void submit(const QString &text) { runTask(search().onSearchSubmitted(text)); }
    // Waits for the searches started so far to answer.
    void waitForGeneration(qint64 generation)
    {
        // A failed assertion here ends only this helper; the test itself goes on.
        ASSERT_TRUE(spinUntil([&] { return search().searchGeneration() >= generation; }));
    }
    void waitForIndex()
    {
        ASSERT_TRUE(spinUntil([&] { return search().searchIndexReady(); }));
        // Ready does not yet mean filled, so this also waits until no change is queued.
        ASSERT_TRUE(spinUntil([&] {
            const auto row
                = runTask(firstRowOf(customSelect(*db, QStringLiteral("SELECT COUNT(*) AS n FROM search_changes"))));
            return row.values()[0].integer() == 0;
        }));
    }

    // Toggling can start a search of the field's text, so it happens only when the mode differs.
    void setExact(bool exact)
    {
        if (search().exactSearch() != exact)
            search().toggleExactSearch();
    }

    std::shared_ptr<CatalogueDatabase> db;
    QStringList calls;
    QStringList scripts;
    std::unique_ptr<RecordingSearchHost> recorder;
};

} // namespace corvanta::testing
