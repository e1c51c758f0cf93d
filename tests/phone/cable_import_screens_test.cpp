#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/detached.h"
#include "kit/dialog_lookup.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "kit/url_recorder.h"
#include "phone/cable_import_screens.h"
#include "shell/shell_fakes.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QPushButton *buttonOf(QDialog *dialog, const char *name)
{
    return dialog ? dialog->findChild<QPushButton *>(QLatin1String(name)) : nullptr;
}

// The two stand-ins for a click outside: Escape and the window's close button.
void tryToDismiss(QDialog *dialog)
{
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    QCoreApplication::processEvents();
}

// Runs a task on the event loop, keeping what it answers.
template<typename T>
struct Pending {
    bool done = false;
    std::optional<T> value;
};

template<typename T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<Pending<T>> out)
{
    out->value = co_await std::move(task);
    out->done = true;
}

template<typename T>
std::shared_ptr<Pending<T>> start(QCoro::Task<T> task)
{
    auto out = std::make_shared<Pending<T>>();
    runDetached(keep<T>(std::move(task), out));
    return out;
}

class ImportDialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        window.resize(600, 400);
        window.show();
    }
    void TearDown() override
    {
        rejectOpenDialogs();
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
    }
    const CableImportScreens &screens() const { return cableImportScreens(); }

    QWidget window;
};

} // namespace

// The explanation answers yes or no by its buttons, and none when dismissed.
TEST_F(ImportDialogsTest, IntroAnswers)
{
    struct Case {
        const char *button; // none: dismissed
        std::optional<bool> answer;
    };
    const Case cases[] = {{"chooseFolder", true}, {"cancel", false}, {nullptr, std::nullopt}};
    for (const Case &c : cases) {
        auto pending = start(screens().intro(&window));
        QDialog *dialog = waitForDialog("importIntroDialog", 5000);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Import from USB"));
        EXPECT_EQ(buttonOf(dialog, "chooseFolder")->text(), QStringLiteral("Choose folder \u2192"));
        if (c.button)
            buttonOf(dialog, c.button)->click();
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return pending->done; }));
        EXPECT_EQ(*pending->value, c.answer) << (c.button ? c.button : "dismissed");
    }
}

// The chooser lists each volume as plain text, label, two blanks and its scan folder in
// brackets; a row answers its volume, a dismissal none.
TEST_F(ImportDialogsTest, VolumeChooserRows)
{
    const QList<ImportVolumeOption> options
        = {{1, QStringLiteral("Foto"), QStringLiteral("/Library")}, {7, QStringLiteral("<b>x</b>"), QString()}};
    auto pending = start(screens().chooseVolume(&window, options));
    QDialog *dialog = waitForDialog("importVolumeChooser", 5000);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose destination volume"));
    const QList<QPushButton *> rows = dialog->findChildren<QPushButton *>(QStringLiteral("volumeOption"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0]->text().endsWith(QStringLiteral(" Foto  (/Library)"))) << rows[0]->text().toStdString();
    EXPECT_TRUE(rows[1]->text().endsWith(QStringLiteral(" <b>x</b>  ()")));
    rows[1]->click();
    ASSERT_TRUE(spinUntil([&] { return pending->done; }));
    EXPECT_EQ(*pending->value, std::optional<qint64>(7));

    pending = start(screens().chooseVolume(&window, options));
    dialog = waitForDialog("importVolumeChooser", 5000);
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return pending->done; }));
    EXPECT_EQ(*pending->value, std::nullopt);
}

// No library volume: its title and text, closed by OK.
TEST_F(ImportDialogsTest, NoArchiveDialog)
{
    auto pending = start([](const CableImportScreens &s, QWidget *w) -> QCoro::Task<bool> {
        co_await s.noArchive(w);
        co_return true;
    }(screens(), &window));
    QDialog *dialog = waitForDialog("noArchiveDialog", 5000);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("No archive configured"));
    EXPECT_TRUE(dialog->findChild<QLabel *>()->text().startsWith(
        QStringLiteral("You don't have any archive volume registered.")));
    buttonOf(dialog, "ok")->click();
    EXPECT_TRUE(spinUntil([&] { return pending->done; }));
}

// The progress dialog shows the text it is given, ignores Escape and the close button,
// and closes only by Cancel, which reaches the run.
TEST_F(ImportDialogsTest, ProgressClosesOnlyByCancel)
{
    int cancels = 0;
    std::shared_ptr<ImportProgressHandle> handle
        = screens().progress(&window, QStringLiteral("Collecting files\u2026"), [&cancels] { ++cancels; });
    QDialog *dialog = waitForDialog("importProgressDialog", 5000);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Import in progress"));
    QLabel *text = dialog->findChild<QLabel *>(QStringLiteral("progressText"));
    EXPECT_EQ(text->text(), QStringLiteral("Collecting files\u2026"));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    handle->setText(QStringLiteral("<img src=x> 1/2"));
    EXPECT_EQ(text->text(), QStringLiteral("<img src=x> 1/2"));
    tryToDismiss(dialog);
    EXPECT_TRUE(handle->isOpen());
    EXPECT_EQ(cancels, 0);
    buttonOf(dialog, "cancel")->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(handle->isOpen());
}

namespace {

// A started controller on an empty or filled catalogue (fake counts, real settings),
// the real screens, a fixture mount base and a recording file opener.
class FirstRunTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        CableImportScreens screens = cableImportScreens();
        screens.welcome = programScreens().welcome;
        setCableImportScreens(std::move(screens));
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        home.writeFile(QStringLiteral(".local/share/Corvanta/eula_accepted.flag"), "x");
        QDir().mkpath(base.base());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        rejectOpenDialogs();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        if (db)
            runTask(closeCatalogueDatabase(*db));
        ControllerTest::TearDown();
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
    }

    HomeController &startWith(qint64 files, qint64 copies)
    {
        catalogueState.files = files;
        catalogueState.copies = copies;
        HomeController &c = make();
        c.setUiContext(&window);
        c.start();
        db = std::make_shared<CatalogueDatabase>();
        c.setCatalogue(db);
        clock.runDue();
        return c;
    }
    bool cloudFoldersOffered()
    {
        const SettingsStore settings(*db);
        return runTask(settings.getLocalFlag(*db, settingsKey::cloudFoldersOffered)).value_or(false);
    }

    QWidget window;
    UrlRecorder opened;
    QTemporaryDir mounts;
    FixtureMountBase base{mounts.path() + QStringLiteral("/media/")};
    std::shared_ptr<CatalogueDatabase> db;
};

} // namespace

// On a first run the disk dialog holds the folder offers and a queued drive offer until
// its ready button; nothing else closes it, and its folder button leaves it open.
TEST_F(FirstRunTest, ReadyButtonReleasesTheWaitingOffers)
{
    HomeController &c = startWith(0, 0);
    bool driveOfferRan = false;
    c.volumes().enqueueDriveOffer([&driveOfferRan]() -> QCoro::Task<> {
        driveOfferRan = true;
        co_return;
    });
    clock.advance(4'000);
    QDialog *dialog = waitForDialog("diskSetupDialog", 5000);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Before you start: choose your disks"));
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    clock.advance(20'000);
    spinUntil([] { return false; }, 100);
    EXPECT_FALSE(driveOfferRan);
    EXPECT_FALSE(cloudFoldersOffered());

    tryToDismiss(dialog);
    dialog->reject();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(c.phone().welcomeDialogOpen());

    buttonOf(dialog, "openFolder")->click();
    buttonOf(dialog, "openFolder")->click();
    EXPECT_EQ(opened.urls, (QList<QUrl>{QUrl::fromLocalFile(base.base()), QUrl::fromLocalFile(base.base())}));
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(c.firstScanDone());

    buttonOf(dialog, "ready")->click();
    EXPECT_FALSE(c.phone().welcomeDialogOpen());
    EXPECT_EQ(c.firstScanDone(), nullptr);
    EXPECT_TRUE(spinUntil([&] {
        clock.advance(10);
        return driveOfferRan && cloudFoldersOffered();
    }));
}

// In English, Italian and German the disk dialog's texts stand one under the other without
// overlapping, each as tall as its wrapped lines, and the ready button shows its whole label.
TEST_F(FirstRunTest, DiskDialogTextsAndButtonsFit)
{
    HomeController &c = startWith(3, 5);
    for (const char *language : {"en", "it", "de"}) {
        SCOPED_TRACE(language);
        LocalizationScope::instance().setLocaleOverride(QString::fromLatin1(language));
        runTask(c.phone().showWelcomeDialog());
        QDialog *dialog = waitForDialog("diskSetupDialog", 5000);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        QWidget *previousBottom = nullptr;
        for (const char *name : {"setupIntro", "setupHint", "setupBackground"}) {
            auto *label = dialog->findChild<QLabel *>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr) << name;
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
            if (previousBottom) {
                EXPECT_GE(label->geometry().top(), previousBottom->geometry().bottom()) << name;
            }
            previousBottom = label;
        }
        QPushButton *ready = buttonOf(dialog, "ready");
        EXPECT_GE(ready->width(), ready->sizeHint().width());
        EXPECT_LE(ready->geometry().right(), dialog->width());
        c.phone().confirmDisksReady();
        ASSERT_TRUE(spinUntil([&] { return visibleDialog("diskSetupDialog") == nullptr; }));
    }
    LocalizationScope::instance().setLocaleOverride(std::nullopt);
}

// A later start with files and copies shows no dialog; a dialog confirmed after the
// first scan was handled only closes.
TEST_F(FirstRunTest, LaterStartShowsNoDialog)
{
    HomeController &c = startWith(3, 5);
    clock.advance(4'000);
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(visibleDialog("diskSetupDialog"), nullptr);
    EXPECT_EQ(c.firstScanDone(), nullptr);

    runTask(c.phone().showWelcomeDialog());
    ASSERT_TRUE(waitForDialog("diskSetupDialog", 5000));
    c.phone().confirmDisksReady();
    EXPECT_FALSE(c.phone().welcomeDialogOpen());
    EXPECT_EQ(c.firstScanDone(), nullptr);
}

// The cable-copy help: the title in the interface language, the Italian text byte for
// byte in every language, closed by OK, and the map shown again.
TEST_F(FirstRunTest, CableCopyHelpInGerman)
{
    HomeController &c = startWith(3, 5);
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("de"));
    bool done = false;
    runDetached([](PhonePart &phone, bool &finished) -> QCoro::Task<> {
        QCoro::Task<> showing = phone.showUsbCopyInstructions();
        co_await std::move(showing);
        finished = true;
    }(c.phone(), done));
    QDialog *dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(10);
        dialog = visibleDialog("usbCopyDialog");
        return dialog != nullptr;
    }));
    EXPECT_TRUE(c.map().hideMapWebView());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Per USB-Kabel kopieren"));
    const QByteArray body = "Collega il telefono al PC con il cavo USB.\nSul telefono scegli \"Trasferimento file\" "
                            "(MTP).\nNel file manager trasascina le cartelle DCIM/Camera e Movies nel volume di "
                            "destinazione.\n\nPoi esegui \"Scansiona volumi\" per indicizzarle.";
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("instructions"))->text().toUtf8(), body);
    buttonOf(dialog, "ok")->click();
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(10);
        return done;
    }));
    EXPECT_FALSE(c.map().hideMapWebView());
}
