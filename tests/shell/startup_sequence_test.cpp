#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/detached.h"
#include "dialogs/dialogs_part.h"
#include "shell/shell_fakes.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class StartupSequenceTest : public ControllerTest {
protected:
    void writeEulaFlag()
    {
        home.writeFile(QStringLiteral(".local/share/Corvanta/eula_accepted.flag"), "2025-01-01T10:00:00");
    }

    MigrationStep step(const QString &name, bool fails = false)
    {
        return {name, [this, name, fails]() -> QCoro::Task<> {
                    catalogueState.migrationsRun << name;
                    if (fails)
                        throw std::runtime_error(("no such column in " + name).toStdString());
                    co_return;
                }};
    }

    QStringList startupLines() const
    {
        QStringList out;
        for (const QString &m : logMessages()) {
            if (m.startsWith(QLatin1String("[STARTUP]")) || m.startsWith(QLatin1String("[VERSIONE]")))
                out << m;
        }
        return out;
    }
};

class AcceptingDialogs final : public DialogsPart {
public:
    using DialogsPart::DialogsPart;
    int asked = 0;
    QCoro::Task<bool> endUserAgreement() override
    {
        ++asked;
        co_return true;
    }
};

// Declines: closes the window and never answers, as the real dialog does.
class DecliningDialogs final : public DialogsPart {
public:
    using DialogsPart::DialogsPart;
    QCoro::Task<bool> endUserAgreement() override
    {
        host.closeMainWindow();
        co_await sleepFor(24LL * 3600 * 1000);
        co_return false;
    }
};

class BusyPhone final : public PhonePart {
public:
    using PhonePart::PhonePart;
    QCoro::Task<> startListeners() override
    {
        throw ListenerBindError("Address already in use");
        co_return;
    }
};

const QRegularExpression kStartupLine(QStringLiteral("^\\[STARTUP\\] (\\d+)ms \u2014 (.+)$"));

} // namespace

// A normal start logs the version, then the step lines with non-decreasing times
// up to "PRONTO", runs the late schema in order and drops the map-panel choice.
TEST_F(StartupSequenceTest, NormalStartReachesReadyInOrder)
{
    writeEulaFlag();
    catalogueState.settings.insert(QStringLiteral("pref_show_map_pc"), QStringLiteral("1"));
    HomeController &c = make();
    c.start();
    clock.runDue();

    const QStringList lines = startupLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("[VERSIONE] Corvanta PC b245"));
    QStringList steps;
    qint64 last = -1;
    for (const QString &line : lines.mid(1)) {
        const auto m = kStartupLine.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        EXPECT_GE(m.captured(1).toLongLong(), last);
        last = m.captured(1).toLongLong();
        steps << m.captured(2);
    }
    EXPECT_EQ(steps, (QStringList{"Database...", "Mappa...", "TLS/Server...", "Watcher...", "PRONTO"}));
    EXPECT_TRUE(c.startupComplete());
    EXPECT_TRUE(c.map().mapInitialized());
    EXPECT_FALSE(c.startupHintTimer().isActive());
    EXPECT_EQ(c.dataDir(), home.supportFolder());
    EXPECT_FALSE(catalogueState.settings.contains(QStringLiteral("pref_show_map_pc")));
    EXPECT_EQ(catalogueState.settings.value(QStringLiteral("fda_granted")), QStringLiteral("1"));
    EXPECT_EQ(prompts->fdaAsked, 0);
    EXPECT_EQ(catalogueState.statements,
        (QList<LateStatement>{LateStatement::PendingDeletions, LateStatement::VanishedFileHashes,
            LateStatement::TrashLog, LateStatement::BackupOrphanLog, LateStatement::CopyDigests,
            LateStatement::OrphanBackupOnly}));
    EXPECT_FALSE(logMessages().join('\n').contains(QLatin1String("UNCAUGHT")))
        << logMessages().join('\n').toStdString();
}

// The orphan column's expected failure on later starts leaves no trace in the log.
TEST_F(StartupSequenceTest, ExistingOrphanColumnFailsSilently)
{
    writeEulaFlag();
    catalogueState.orphanColumnExists = true;
    make().start();
    clock.runDue();
    EXPECT_TRUE(controller->startupComplete());
    EXPECT_FALSE(logMessages().join('\n').contains(QLatin1String("orphan_backup_only")));
}

// A failing migration is logged as uncaught, skips the rest of its group, and the
// start still reaches "PRONTO"; a failing chain link still starts the drive watch.
TEST_F(StartupSequenceTest, FailingMigrationSkipsItsGroupOnly)
{
    writeEulaFlag();
    catalogueState.firstGroup
        = {step("migrateHashVersion"), step("migrateGeotagSyncBump", true), step("migrateZeroGpsToNull")};
    catalogueState.chain = {step("migrateUnifyCVolumes", true), step("migrateDedupeVolumes")};
    HomeController &c = make();
    c.start();
    clock.runDue();

    EXPECT_EQ(catalogueState.migrationsRun,
        (QStringList{
            "migrateHashVersion", "migrateGeotagSyncBump", "migrateStripDriveLetters", "migrateUnifyCVolumes"}));
    const QStringList log = logMessages();
    const qsizetype uncaught = log.indexOf(QStringLiteral("UNCAUGHT: no such column in migrateGeotagSyncBump"));
    ASSERT_GE(uncaught, 0) << log.join('\n').toStdString();
    EXPECT_TRUE(log.value(uncaught + 1).startsWith(QLatin1String("STACK: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("UNCAUGHT: no such column in migrateUnifyCVolumes")));
    EXPECT_TRUE(log.last().endsWith(QStringLiteral("PRONTO")) || log.join('\n').contains(QLatin1String("PRONTO")));
    EXPECT_TRUE(c.startupComplete());
    clock.advance(2'000);
    EXPECT_TRUE(volumesState.initialiseCalled);
}

// A catalogue that cannot be opened stops the start with a visible error giving
// the reason and the file's path; nothing after it runs, and the program stays.
TEST_F(StartupSequenceTest, UnopenableCatalogueShowsTheReason)
{
    catalogueState.failOpen = true;
    HomeController &c = make();
    c.start();
    clock.runDue();
    ASSERT_EQ(prompts->startupErrors.size(), 1);
    EXPECT_TRUE(prompts->startupErrors[0].contains(QLatin1String("unable to open database file")));
    EXPECT_TRUE(prompts->startupErrors[0].endsWith(QLatin1String("\n\n/home/ann/.local/share/Corvanta/corvanta.db")));
    EXPECT_EQ(prompts->closesProgram, QList<bool>{false});
    const QString log = logMessages().join('\n');
    EXPECT_TRUE(log.contains(QLatin1String("[STARTUP] catalogo non apribile: unable to open database file")));
    EXPECT_FALSE(log.contains(QLatin1String("PRONTO")));
    EXPECT_FALSE(c.startupComplete());
    clock.advance(30'000);
    EXPECT_EQ(c.fileCount(), 0);
    EXPECT_FALSE(logMessages().join('\n').contains(QLatin1String("Avvio scan startup")));
}

// A catalogue that cannot be written is a start-up failure: its dialog ends the program.
TEST_F(StartupSequenceTest, UnwritableCatalogueEndsTheProgram)
{
    catalogueState.failOpenUnwritable = true;
    HomeController &c = make();
    c.start();
    clock.runDue();
    ASSERT_EQ(prompts->startupErrors.size(), 1);
    EXPECT_TRUE(prompts->startupErrors[0].contains(QLatin1String("non sono scrivibili")));
    EXPECT_EQ(prompts->closesProgram, QList<bool>{true});
    EXPECT_FALSE(c.startupComplete());
}

// A port held by another program is logged as such and the start goes on.
TEST_F(StartupSequenceTest, PortConflictIsLoggedAndStartGoesOn)
{
    writeEulaFlag();
    HomeParts parts;
    parts.phone = [](PhoneHost &h) { return std::make_unique<BusyPhone>(h); };
    HomeController &c = make(std::move(parts));
    c.start();
    clock.runDue();
    const QString log = logMessages().join('\n');
    EXPECT_TRUE(log.contains(
        QStringLiteral("[STARTUP] porta server già in uso da un altro programma: Address already in use")));
    EXPECT_TRUE(c.startupComplete()) << log.toStdString();
}

// The agreement is asked only without the flag file; acceptance writes the time.
TEST_F(StartupSequenceTest, AgreementWrittenOnceAccepted)
{
    AcceptingDialogs *dialogs = nullptr;
    HomeParts parts;
    parts.dialogs = [&dialogs](DialogsHost &h) {
        auto d = std::make_unique<AcceptingDialogs>(h);
        dialogs = d.get();
        return d;
    };
    HomeController &c = make(std::move(parts));
    c.start();
    clock.runDue();
    ASSERT_TRUE(dialogs);
    EXPECT_EQ(dialogs->asked, 1);
    QFile flag(home.supportFolder() + QStringLiteral("/eula_accepted.flag"));
    ASSERT_TRUE(flag.open(QIODevice::ReadOnly));
    const QDateTime when = QDateTime::fromString(QString::fromUtf8(flag.readAll()), Qt::ISODateWithMs);
    EXPECT_TRUE(when.isValid());
    EXPECT_EQ(when.toMSecsSinceEpoch(), clock.epochMs());
    EXPECT_TRUE(c.startupComplete());
}

// Declining hides the window and the start waits; without a tray it ends the program.
TEST_F(StartupSequenceTest, DecliningTheAgreement)
{
    for (bool withTray : {true, false}) {
        tray.available = withTray;
        window = FakeWindow();
        HomeParts parts;
        parts.dialogs = [](DialogsHost &h) { return std::make_unique<DecliningDialogs>(h); };
        HomeController &c = make(std::move(parts));
        window.show();
        c.start();
        clock.advance(1'000);
        EXPECT_FALSE(window.visible) << withTray;
        EXPECT_FALSE(c.startupComplete());
        EXPECT_EQ(window.destroyed, !withTray);
        EXPECT_FALSE(QFile::exists(home.supportFolder() + QStringLiteral("/eula_accepted.flag")));
        controller->dispose();
        clock.advance(25LL * 3600 * 1000);
        controller.reset();
    }
}

// The delayed tasks come at their times after the start: the volume list at 3 s.
TEST_F(StartupSequenceTest, VolumeListReloadsThreeSecondsAfterTheStart)
{
    writeEulaFlag();
    catalogueState.volumes = {{1, "Backup", QStringLiteral("/"), false, true, QString()}};
    HomeController &c = make();
    c.start();
    clock.runDue();
    clock.advance(2'999);
    EXPECT_FALSE(c.safety().hasBackupVolume());
    clock.advance(1);
    EXPECT_TRUE(c.safety().hasBackupVolume());
}

// A backup volume with an empty backup path counts; an ignored one does not.
TEST_F(StartupSequenceTest, BackupVolumeRule)
{
    struct Case {
        StartupVolume volume;
        bool expected;
    };
    const Case cases[] = {
        {{1, "B", std::nullopt, false, true, QString()}, true},
        {{1, "B", std::nullopt, false, true, QStringLiteral("/media/u/B/Corvanta Backup")}, true},
        {{1, "B", std::nullopt, true, true, QString()}, false},
        {{1, "B", std::nullopt, false, true, std::nullopt}, false},
        {{1, "A", std::nullopt, false, false, QString()}, false},
    };
    HomeController &c = make();
    c.start();
    for (const Case &row : cases) {
        catalogueState.volumes = {row.volume};
        runDetached(c.reloadVolumeList());
        EXPECT_EQ(c.safety().hasBackupVolume(), row.expected) << row.volume.isBackup << row.volume.ignored;
    }
}

// The real agreement step: without the flag the start waits at the dialog; declining
// closes the window and writes nothing; accepting writes the local time, then "PRONTO";
// a flag holding anything skips the dialog.
TEST_F(StartupSequenceTest, AgreementDialogHoldsTheStart)
{
    int asked = 0;
    std::function<void()> decline;
    const AgreementPresenter previous
        = setAgreementPresenter([&](QObject *, std::function<void()> onDecline) -> QCoro::Task<std::optional<bool>> {
              ++asked;
              decline = std::move(onDecline);
              co_await sleepFor(60'000);
              co_return true;
          });
    HomeController &c = make();
    window.show();
    c.start();
    clock.advance(1'000);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(c.startupComplete());
    EXPECT_FALSE(logMessages().join('\n').contains(QLatin1String("PRONTO")));
    ASSERT_TRUE(decline);
    decline();
    EXPECT_TRUE(window.calls.contains(QStringLiteral("close")));
    EXPECT_FALSE(window.visible);
    const QString flagPath = home.supportFolder() + QStringLiteral("/eula_accepted.flag");
    EXPECT_FALSE(QFile::exists(flagPath));

    clock.advance(60'000);
    QFile flag(flagPath);
    ASSERT_TRUE(flag.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QDateTime::fromString(QString::fromUtf8(flag.readAll()), Qt::ISODateWithMs).isValid());
    EXPECT_TRUE(c.startupComplete());
    EXPECT_TRUE(logMessages().join('\n').contains(QLatin1String("PRONTO")));

    controller->dispose();
    clock.advance(600'000);
    controller.reset();
    home.writeFile(QStringLiteral(".local/share/Corvanta/eula_accepted.flag"), "x");
    make().start();
    clock.advance(1'000);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(controller->startupComplete());
    setAgreementPresenter(previous);
}
