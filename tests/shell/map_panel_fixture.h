/*
 * Drives a home controller through map panel actions without a real page, search or dialog,
 * keeping what it would have sent or asked in plain lists. SetUp plugs the recording parts into
 * the controller, attaches a catalogue and replaces the notice and geotag presenters, whose
 * lambdas write to the fixture's own members. Tests then act through the map and search parts and
 * compare those lists, the catalogue's rows or the stored panel setting. TearDown gives back the
 * presenters before the base fixture goes, since they capture this object.
 */
#pragma once

#include <QTemporaryDir>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "kit/clock_drive.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "map/geotag.h"
#include "search/search_part.h"
#include "shell/home_fixture.h"
#include "shell/notice.h"
#include "texts/localization_scope.h"

namespace corvanta::testing {

// The search's runs recorded instead of run.
class RecordingSearch final : public SearchPart {
public:
    RecordingSearch(SearchHost &host, QStringList &runs)
        : SearchPart(host)
        , m_runs(runs)
    { }
    QCoro::Task<> runSearch(QString q, bool, bool preferList) override
    {
        // The flag prints as a digit, so a search for Roma with preferList false is recorded as
        // "Roma preferList=0". The unnamed flag is not recorded.
        m_runs << QStringLiteral("%1 preferList=%2").arg(q).arg(preferList);
        co_return;
    }

private:
    // Refers to the fixture's list, which must outlive this part.
    QStringList &m_runs;
};

// A notice as shown, with its action when it has one.
struct ShownNotice {
    QString text;
    std::optional<NoticeAction> action;
};

// A started controller over a real catalogue file, with the map page's scripts, the
// search runs, the notices and the geotag dialogs recorded.
class MapPanelTest : public HomeScreenTest {
protected:
    void SetUp() override
    {
        HomeScreenTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        // The factories must be set before make() takes the parts.
        HomeParts parts;
        parts.volumes = [this](VolumesHost &h) { return std::make_unique<FlagVolumes>(h, volumesState, scanFlags); };
        parts.map = [this](MapHost &h) { return std::make_unique<ScriptRecordingMap>(h, scripts); };
        parts.search = [this](SearchHost &h) { return std::make_unique<RecordingSearch>(h, searches); };
        HomeController &c = make(std::move(parts));
        c.start();
        c.setStartupCompleteForTesting(true);
        commands = std::make_shared<RecordingCommands>(c);
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices.append(ShownNotice{notice->text, notice->action});
        });
        // The setter hands back the presenter it replaces, kept so that TearDown can restore it.
        m_followUp = setGeotagFollowUpPresenter(
            [this](QObject *, GeotagFollowUp offer) -> QCoro::Task<std::optional<GeotagFollowUpAnswer>> {
                offers.append(offer);
                // Sampled before the throw below, so a test of a failing dialog can still check
                // that the map was hidden.
                hiddenDuringDialog = controller->map().hideMapWebView();
                if (throwInDialog)
                    throw std::runtime_error("dialog failed");
                co_return followUpAnswer;
            });
        m_folder = setGeotagFolderPresenter([this](QObject *, qint64 count, QString folder) -> QCoro::Task<bool> {
            folderAsks << QStringLiteral("%1 %2").arg(count).arg(folder);
            hiddenDuringDialog = controller->map().hideMapWebView();
            co_return folderAnswer;
        });
    }
    void TearDown() override
    {
        setNoticePresenter({});
        setGeotagFollowUpPresenter(std::move(m_followUp));
        setGeotagFolderPresenter(std::move(m_folder));
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        // Recorded actions are dropped while the catalogue is still open, so nothing they hold
        // outlasts it.
        notices.clear();
        // Null if SetUp stopped before creating the catalogue.
        if (db)
            runTask(closeCatalogueDatabase(*db));
        HomeScreenTest::TearDown();
    }

    HomeController &home() { return *controller; }
    MapPart &map() { return controller->map(); }
    void exec(const QString &sql) { runTask(executeSql(*db, sql)); }
    // Reads the first column of each row only; SQL NULL becomes "null", the same as that text
    // stored.
    QStringList column(const QString &sql)
    {
        QStringList out;
        for (const ResultRow &row : runTask(selectRows(customSelect(*db, sql)))) {
            const SqlValue &v = row.values().front();
            out << (v.isNull() ? QStringLiteral("null") : v.displayText());
        }
        return out;
    }
    // Reads the catalogue, not the controller's state, so it shows that a toggle was really saved.
    std::optional<QString> panelSetting()
    {
        return runTask(settingsGet(*db, settingsKey::prefShowMapPc, settingsKey::localDevice));
    }
    QStringList noticeTexts() const
    {
        QStringList out;
        for (const ShownNotice &n : notices)
            out << n.text;
        return out;
    }
    QStringList scriptsStartingWith(const QString &head) const
    {
        QStringList out;
        for (const QString &s : scripts) {
            if (s.startsWith(head))
                out << s;
        }
        return out;
    }

    // Runs a task to its end, the manual clock moving only while the task waits.
    template<typename T>
    void drive(QCoro::Task<T> task)
    {
        // Steps due later may fire while the clock moves; a test that counts exact milliseconds
        // uses runTask instead.
        driveWhenIdle(clock, std::move(task), kDrivenTaskLimitMs);
    }

    // Pass NaN as a coordinate for a file without a position.
    static MapPin gpsPin(const QString &id, bool safe, double lat = 45, double lng = 9)
    {
        MapPin p;
        p.id = id;
        p.name = id + QStringLiteral(".jpg");
        p.path = id + QStringLiteral(".jpg");
        p.isSafe = safe;
        p.lat = lat;
        p.lng = lng;
        p.mediaKind = QStringLiteral("photo");
        return p;
    }

    std::shared_ptr<CatalogueDatabase> db;
    QStringList scripts;
    QStringList searches;
    QList<ShownNotice> notices;
    QList<GeotagFollowUp> offers;
    // Set before the dialog opens; left empty, the dialog returns no answer.
    std::optional<GeotagFollowUpAnswer> followUpAnswer;
    QStringList folderAsks;
    bool folderAnswer = false;
    bool throwInDialog = false;
    // Holds the latest dialog's value, as each one overwrites it.
    bool hiddenDuringDialog = false;

private:
    GeotagFollowUpPresenter m_followUp;
    GeotagFolderPresenter m_folder;
};

} // namespace corvanta::testing
