#include <gtest/gtest.h>

#include "core/detached.h"
#include "shell/shell_fakes.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class CountingMap final : public MapPart {
public:
    using MapPart::MapPart;
    int refreshes = 0;
    int thumbnailStarts = 0;
    QCoro::Task<> _refreshPinsFromDb() override
    {
        ++refreshes;
        co_return;
    }
    QCoro::Task<> scheduleAutoThumbnails() override
    {
        ++thumbnailStarts;
        co_return;
    }
};

class IssuesSafety final : public SafetyPart {
public:
    using SafetyPart::SafetyPart;
    int issueCount = 0;
    QCoro::Task<QList<FileIssue>> loadFileIssues() override
    {
        co_return QList<FileIssue>(issueCount, FileIssue{QStringLiteral("h"), {}, {}, {}, {}});
    }
};

// The first-run dialog as the start-up opens it: shown and closed, counted.
struct WelcomeCount {
    int shown = 0;
    int closed = 0;
};

class CountedWelcome final : public WelcomeDialogHandle {
public:
    explicit CountedWelcome(WelcomeCount &count)
        : m_count(count)
    { }
    bool isOpen() const override { return m_open; }
    void close() override
    {
        m_open = false;
        ++m_count.closed;
    }

private:
    WelcomeCount &m_count;
    bool m_open = true;
};

class StartupScanTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        home.writeFile(QStringLiteral(".local/share/Corvanta/eula_accepted.flag"), "x");
        CableImportScreens screens;
        screens.welcome = [this](QObject *, WelcomeDialogActions) {
            ++welcomes.shown;
            return std::make_shared<CountedWelcome>(welcomes);
        };
        m_savedScreens = setCableImportScreens(std::move(screens));
    }
    void TearDown() override
    {
        setCableImportScreens(std::move(m_savedScreens));
        ControllerTest::TearDown();
    }

    HomeController &makeScan()
    {
        HomeParts parts;
        parts.map = [this](MapHost &h) {
            auto m = std::make_unique<CountingMap>(h);
            map = m.get();
            return m;
        };
        parts.safety = [this](SafetyHost &h) {
            auto s = std::make_unique<IssuesSafety>(h);
            safety = s.get();
            return s;
        };
        HomeController &c = make(std::move(parts));
        c.start();
        clock.runDue();
        return c;
    }

    void mount(HomeController &c, qint64 id, const QString &root) { c.volumes().mountVolume(id, root); }

    CountingMap *map = nullptr;
    IssuesSafety *safety = nullptr;
    WelcomeCount welcomes;

private:
    CableImportScreens m_savedScreens;
};

StartupVolume volume(
    qint64 id, const QString &label, std::optional<QString> scanFrom, bool ignored = false, bool backup = false)
{
    return {id, label, std::move(scanFrom), ignored, backup, std::nullopt};
}

} // namespace

// At 4 s the start-up scan scans, in scan-folder order, the volumes that are neither
// ignored nor backups and have a scan folder; force on, immediate only on a first run.
// The drives are known by then (set up 2 s after the drive watch).
TEST_F(StartupScanTest, ScansKeptVolumesInOrderAfterTheDrivesAreKnown)
{
    catalogueState.files = 12;
    catalogueState.copies = 30;
    catalogueState.volumes = {volume(1, "B", "/x"), volume(2, "A", "/y"), volume(3, "Z", std::nullopt),
        volume(4, "Ign", "/a", true), volume(5, "Bak", "/b", false, true), volume(6, "Empty", QString())};
    HomeController &c = makeScan();
    mount(c, 1, "/mnt/B");
    mount(c, 2, "/mnt/A");
    mount(c, 6, "/mnt/E");
    clock.advance(4'000);
    EXPECT_EQ(c.fileCount(), 12);
    EXPECT_TRUE(c.firstScanDone() == nullptr);
    EXPECT_EQ(volumesState.scans,
        (QStringList{
            "6 /mnt/E/ force=1 immediate=0", "1 /mnt/B/x force=1 immediate=0", "2 /mnt/A/y force=1 immediate=0"}));
    EXPECT_FALSE(c.volumes().scanning());
    EXPECT_TRUE(c.volumes().lastScanEndedAt().has_value());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Avvio scan startup: files=12 copies=30 firstScan=false")));
    clock.advance(10'000);
    EXPECT_EQ(map->refreshes, 4); // before, after, at 3 s; the 8 s retry only when no pins
    EXPECT_EQ(map->thumbnailStarts, 1);
}

// A volume that is not mounted is skipped with its log line; a first run scans
// immediately and marks the first scan while it runs.
TEST_F(StartupScanTest, FirstRunScansImmediatelyAndSkipsUnmounted)
{
    catalogueState.files = 3;
    catalogueState.copies = 0;
    catalogueState.volumes = {volume(1, "Foto", "/"), volume(2, "Via", "/v")};
    HomeController &c = makeScan();
    mount(c, 1, "/mnt/Foto");
    c.volumes().markDrivesInitialised();
    const std::shared_ptr<Completer> firstScanDone = c.firstScanDone();
    ASSERT_TRUE(firstScanDone);
    bool sawFirstScan = false;
    QObject::connect(
        &c, &HomeController::changed, [&] { sawFirstScan = sawFirstScan || c.volumes().firstScanRunning(); });
    clock.advance(4'000);
    EXPECT_EQ(volumesState.scans, (QStringList{"1 /mnt/Foto/ force=1 immediate=1"}));
    EXPECT_TRUE(sawFirstScan);
    EXPECT_FALSE(c.volumes().firstScanRunning());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[Scan] \"Via\" non collegato \u2014 saltato")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Avvio scan startup: files=3 copies=0 firstScan=true")));
    // The folder and drive offers wait for the first-run dialog's ready button, not
    // for the end of this scan.
    EXPECT_EQ(welcomes.shown, 1);
    clock.advance(2'000);
    EXPECT_FALSE(firstScanDone->isCompleted());
    c.phone().confirmDisksReady();
    EXPECT_TRUE(firstScanDone->isCompleted());
    EXPECT_EQ(c.firstScanDone(), nullptr);
    EXPECT_EQ(welcomes.closed, 1);
}

// On a first run the disk dialog waits behind the agreement: at 4 s the scan runs but
// nothing stands in front of the agreement until it is accepted.
TEST_F(StartupScanTest, FirstRunDialogWaitsForTheAgreement)
{
    QFile::remove(home.supportFolder() + QStringLiteral("/eula_accepted.flag"));
    bool accepted = false;
    const AgreementPresenter previous
        = setAgreementPresenter([&](QObject *, std::function<void()>) -> QCoro::Task<std::optional<bool>> {
              while (!accepted)
                  co_await sleepFor(100);
              co_return true;
          });
    catalogueState.files = 0;
    catalogueState.copies = 0;
    catalogueState.volumes = {volume(1, "Foto", "/")};
    HomeController &c = makeScan();
    mount(c, 1, "/mnt/Foto");
    c.volumes().markDrivesInitialised();
    clock.advance(10'000);
    EXPECT_EQ(volumesState.scans, (QStringList{"1 /mnt/Foto/ force=1 immediate=1"}));
    EXPECT_EQ(welcomes.shown, 0);
    accepted = true;
    clock.advance(200);
    EXPECT_TRUE(spinUntil([&] { return welcomes.shown == 1; }));
    setAgreementPresenter(previous);
}

// The wait for the drive set-up ends after 60 s at most.
TEST_F(StartupScanTest, DriveWaitEndsAfterSixtySeconds)
{
    catalogueState.files = 1;
    catalogueState.copies = 1;
    catalogueState.volumes = {volume(1, "A", "/")};
    volumesState.drivesNeverReady = true;
    HomeController &c = make();
    c.start();
    clock.runDue();
    mount(c, 1, "/mnt/A");
    clock.advance(4'000 + 59'000);
    EXPECT_TRUE(volumesState.scans.isEmpty());
    clock.advance(1'500);
    EXPECT_EQ(volumesState.scans.size(), 1);
}

// A scan that throws leaves `scanning` false and the error in the log.
TEST_F(StartupScanTest, ThrowingScanLeavesScanningFalse)
{
    catalogueState.files = 1;
    catalogueState.copies = 1;
    catalogueState.volumes = {volume(1, "A", "/")};
    volumesState.throwOnScan = true;
    HomeController &c = makeScan();
    mount(c, 1, "/mnt/A");
    c.volumes().markDrivesInitialised();
    clock.advance(4'000);
    EXPECT_EQ(volumesState.scans.size(), 1) << logMessages().join('\n').toStdString();
    EXPECT_FALSE(c.volumes().scanning());
    EXPECT_TRUE(logMessages().contains(QStringLiteral("UNCAUGHT: disk read error")));
}

// With no volume to scan only the thumbnail pass starts.
TEST_F(StartupScanTest, NoVolumeStartsOnlyTheThumbnailPass)
{
    HomeController &c = makeScan();
    clock.advance(4'000 + 10'000);
    EXPECT_EQ(map->refreshes, 0);
    EXPECT_EQ(map->thumbnailStarts, 1);
    EXPECT_TRUE(notifier.shown.isEmpty());
    EXPECT_FALSE(c.volumes().scanning());
    // A first run: what waits for the disks to be ready ends with the ready button.
    c.phone().confirmDisksReady();
}

// The file-issues notice: singular and plural titles, once per local day.
TEST_F(StartupScanTest, FileIssuesNotifiedOncePerDay)
{
    struct Case {
        int issues;
        const char *title;
    };
    const Case cases[]
        = {{1, "Corvanta \u2013 1 file con avvertimento"}, {3, "Corvanta \u2013 3 file con avvertimenti"}};
    HomeController &c = makeScan();
    for (const Case &row : cases) {
        notifier.shown.clear();
        catalogueState.settings.remove(QStringLiteral("file_issues_notif_day"));
        safety->issueCount = row.issues;
        runDetached(c.notifyFileIssuesDaily());
        ASSERT_EQ(notifier.shown.size(), 1);
        EXPECT_EQ(notifier.shown[0].first, QString::fromUtf8(row.title));
        EXPECT_EQ(notifier.shown[0].second, QStringLiteral("Apri Guida \u2192 Avvisi per i dettagli."));
        runDetached(c.notifyFileIssuesDaily());
        EXPECT_EQ(notifier.shown.size(), 1);
    }
    EXPECT_EQ(catalogueState.settings.value(QStringLiteral("file_issues_notif_day")),
        clock.localNow().toString(QStringLiteral("yyyy-MM-dd")));
    safety->issueCount = 0;
    catalogueState.settings.remove(QStringLiteral("file_issues_notif_day"));
    runDetached(c.notifyFileIssuesDaily());
    EXPECT_FALSE(catalogueState.settings.contains(QStringLiteral("file_issues_notif_day")));
}

// The file count follows the catalogue every 10 s; the hint flips every 7 s only
// while the start-up has not finished.
TEST_F(StartupScanTest, FileCountAndHintTicks)
{
    HomeController &c = makeScan();
    catalogueState.files = 42;
    clock.advance(9'999);
    EXPECT_EQ(c.fileCount(), 0);
    clock.advance(1);
    EXPECT_EQ(c.fileCount(), 42);
    EXPECT_EQ(c.startupHintIndex(), 0);
    c.restartStartupHintsForTesting();
    clock.advance(7'000);
    EXPECT_EQ(c.startupHintIndex(), 1);
    clock.advance(7'000);
    EXPECT_EQ(c.startupHintIndex(), 0);
    c.phone().confirmDisksReady();
}
