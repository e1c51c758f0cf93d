#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <functional>
#include <memory>

#include "../safety/deletion_fixture.h"
#include "core/folder_choice.h"
#include "kit/catalogue_text.h"
#include "kit/clock_drive.h"
#include "kit/counting_pins.h"
#include "kit/file_contents.h"
#include "kit/fixture_disks.h"
#include "map/map_part.h"
#include "phone/cable_import.h"
#include "phone/cable_import_screens.h"
#include "phone/phone_part.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"
#include "volumes/safe_write.h"

namespace corvanta::testing {

// The real volumes part with its real scan; the drives count as set up at once.
class ScanningVolumes final : public VolumesPart {
public:
    using VolumesPart::VolumesPart;
    QCoro::Task<> initialiseDrives() override
    {
        markDrivesInitialised();
        co_return;
    }
};

// What the import's dialogs were shown and how the test answers them.
struct ImportScreensLog {
    std::optional<bool> introAnswer = true;
    int introShown = 0;
    int noArchiveShown = 0;
    QList<QList<ImportVolumeOption>> chooserShown;
    std::optional<qint64> chosenVolume;
    QStringList progressTexts; // every text the progress dialog showed, the first one included
    bool progressOpen = false;
    std::function<void()> cancel;
    QStringList statusLines; // usbImportStatusText at each change, "-" for none
};

class FakeProgress final : public ImportProgressHandle {
public:
    explicit FakeProgress(ImportScreensLog &log)
        : m_log(log)
    { }
    void setText(const QString &text) override { m_log.progressTexts << text; }
    bool isOpen() const override { return m_log.progressOpen; }
    void close() override { m_log.progressOpen = false; }

private:
    ImportScreensLog &m_log;
};

// A started controller over a real catalogue and the real scan, library volume 1 ("V1")
// with scan folder "/Library" on fixture disk A, and a source folder on another disk.
class CableImportTest
    : public ControllerTest
    , protected FixtureDisks
    , protected CatalogueText {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        HomeParts parts;
        parts.volumes = [](VolumesHost &h) { return std::make_unique<ScanningVolumes>(h); };
        parts.map = [this](MapHost &h) { return std::make_unique<CountingPins>(h, pinRefreshes); };
        make(std::move(parts)).start();
        db = std::make_shared<CatalogueDatabase>();
        controller->setCatalogue(db);
        QObject::connect(controller.get(), &HomeController::changed, [this] {
            const QString line = phone().usbImportStatusText().value_or(QStringLiteral("-"));
            if (screens.statusLines.isEmpty() || screens.statusLines.back() != line)
                screens.statusLines << line;
        });
        CableImportScreens fake;
        fake.intro = [this](QObject *) -> QCoro::Task<std::optional<bool>> {
            ++screens.introShown;
            co_return screens.introAnswer;
        };
        fake.noArchive = [this](QObject *) -> QCoro::Task<> {
            ++screens.noArchiveShown;
            co_return;
        };
        fake.chooseVolume = [this](QObject *, QList<ImportVolumeOption> options) -> QCoro::Task<std::optional<qint64>> {
            screens.chooserShown << options;
            co_return screens.chosenVolume;
        };
        fake.progress = [this](QObject *, QString text, std::function<void()> onCancel) {
            screens.progressTexts << text;
            screens.progressOpen = true;
            screens.cancel = [this, onCancel = std::move(onCancel)] {
                onCancel();
                screens.progressOpen = false;
            };
            return std::make_shared<FakeProgress>(screens);
        };
        m_savedScreens = setCableImportScreens(std::move(fake));
        m_savedNotice = noticePresenter();
        setNoticePresenter([this](QObject *, const std::optional<NoticeContent> &notice) {
            if (notice)
                notices << notice->text;
            else if (!notices.isEmpty())
                noticeShownMs << clock.monotonicMs() - noticeSince;
            noticeSince = clock.monotonicMs();
        });
        setFolderChooser(&folders);

        archive = mountDisk(QStringLiteral("A"), QStringLiteral("AAAA1111"));
        addLibrary(1, QStringLiteral("AAAA1111"), QStringLiteral("/Library"), archive);
        destination = archive + QStringLiteral("/Library");
        QDir().mkpath(destination);
        source = mounts.path() + QStringLiteral("/card/DCIM");
        QDir().mkpath(source);
    }
    void TearDown() override
    {
        setFolderChooser(nullptr);
        setCableImportScreens(std::move(m_savedScreens));
        setNoticePresenter(std::move(m_savedNotice));
        if (db)
            runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
    }

    PhonePart &phone() { return controller->phone(); }

    // A volume row as the import reads it; a mounted one gets its mount root.
    void addLibrary(qint64 id, const QString &serial, const QString &scanFrom, std::optional<QString> mountRoot,
        bool ignored = false, bool backup = false)
    {
        insertVolume({.id = id, .serial = serial, .scanFrom = scanFrom, .isBackup = backup, .ignored = ignored});
        if (mountRoot)
            controller->volumes().mountVolume(id, *mountRoot);
    }
    // The catalogued copies' paths below the scan folder, sorted.
    QStringList cataloguedPaths() { return rows(QStringLiteral("SELECT path FROM copies ORDER BY path")); }

    static QString write(const QString &path, const QByteArray &bytes) { return writeFileAt(path, bytes); }
    QString sourceFile(const QString &relative, const QByteArray &bytes)
    {
        return write(source + QLatin1Char('/') + relative, bytes);
    }
    static QByteArray bytesAt(const QString &path) { return fileBytes(path); }
    // Every file below the destination root, relative and sorted, hidden ones included.
    QStringList destinationFiles() const
    {
        QStringList out;
        QDirIterator it(destination, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(destination.size() + 1);
        out.sort();
        return out;
    }

    // Runs one import to its end, moving the manual clock on in small steps.
    void runImport(std::optional<QString> from) { runAdvancing(clock, phone().importFromUsb(std::move(from))); }
    void importSource() { runImport(source); }

    const AppLocalizations &texts() const { return currentTexts(); }

    ImportScreensLog screens;
    QStringList notices; // every notice shown
    QList<qint64> noticeShownMs; // how long each hidden one stayed
    qint64 noticeSince = 0;
    FakeFolderChooser folders;
    int pinRefreshes = 0;
    QString archive;
    QString destination;
    QString source;

private:
    CableImportScreens m_savedScreens;
    NoticePresenter m_savedNotice;
};

} // namespace corvanta::testing
