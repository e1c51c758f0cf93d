/*
 * Sets up the duplicates review for tests, from the catalogue up to the dialog, with its outward
 * effects caught in string lists. SetUp fills findings and operations, a test adds its groups and
 * close shots, and open() or openDialog() then builds the screen from them. Look-ups and thumbnail
 * loads are noted and passed on to the standard operations, while the trash operation is just
 * noted. The callbacks write into the fixture, so TearDown waits for running tasks before it takes
 * the parts down.
 */
#pragma once

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPushButton>

#include <ctime>
#include <memory>

#include "dialogs/dialog_routines.h"
#include "kit/kit_http_server.h"
#include "kit/run_task.h"
#include "search/duplicate_removal.h"
#include "search/duplicates_fixture.h"
#include "search/duplicates_review_screen.h"
#include "search/duplicates_review_widgets.h"
#include "shell/thumbnail_loader.h"
#include "texts/localization_scope.h"

namespace corvanta::testing {

// The review over a real catalogue, in English, with Rome's clock: notices, the
// opener, the removal start and the look-ups recorded; thumbnails and images from a
// server on 127.0.0.1 through the program's own loader.
class ReviewScreenTest : public DuplicatesCatalogueTest {
protected:
    void SetUp() override
    {
        DuplicatesCatalogueTest::SetUp();
        qputenv("TZ", "Europe/Rome");
        // The C library rereads TZ here; local times shown by the review depend on it.
        tzset();
        LocalizationScope::instance().setLocaleOverride(QStringLiteral("en"));
        // Has to exist before loopbackOrigin is built below, which needs its port.
        server = std::make_unique<KitHttpServer>();
        loader = std::make_unique<ThumbnailLoader>();
        findings.database = sharedDb();
        findings.volumeRoots = [] { return VolumeRootMap(); };
        findings.onClose = [this]() -> QCoro::Task<> {
            events << QStringLiteral("onClose");
            co_return;
        };
        findings.onChanged = [this]() -> QCoro::Task<> {
            events << QStringLiteral("onChanged");
            co_return;
        };
        // The duration comes first, so a test can match "4000 Files in ..." and check time and
        // text together.
        findings.services.showNotice
            = [this](QString text, qint64 ms) { notices << QStringLiteral("%1 %2").arg(ms).arg(text); };
        findings.services.openWithSystem = [this](QString path) { opened << path; };
        findings.services.loopbackOrigin = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
        findings.services.images = reviewImagesOf(*loader);
        // Answers at once with no image, so no system preview takes part in a test.
        findings.services.quickLookThumbnail
            = [](QString, int) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };

        const ReviewOperations standard = ReviewOperations::standard();
        // Records the start and ends at once. Nothing is removed and no result reaches the screen;
        // a test that needs one calls applyRemovalResult itself.
        operations.trash = [this](std::shared_ptr<DuplicatesRemovalTarget>, DuplicatesFindings) -> QCoro::Task<> {
            events << QStringLiteral("trash");
            co_return;
        };
        operations.compareDetails = [this, standard](std::shared_ptr<DuplicatesRemovalTarget> target,
                                        DuplicatesFindings f, QString hash, int index) {
            // Noted before the forwarding call, which moves the hash away. The entry for hash "h1"
            // at index 0 is "compare h1 0".
            lookups << QStringLiteral("compare %1 %2").arg(hash).arg(index);
            return standard.compareDetails(std::move(target), std::move(f), std::move(hash), index);
        };
        operations.pairDetails
            = [this, standard](std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings f,
                  FolderPairGroup group, QString choice, std::optional<DuplicatePair> pair, QString key) {
                  lookups << QStringLiteral("pair %1").arg(choice);
                  return standard.pairDetails(std::move(target), std::move(f), std::move(group), std::move(choice),
                      std::move(pair), std::move(key));
              };
        operations.closeShotThumbnail = [this, standard](DuplicatesFindings f, CloseShotPhoto photo) {
            thumbnailLoads << photo.path;
            return standard.closeShotThumbnail(std::move(f), std::move(photo));
        };
    }
    void TearDown() override
    {
        // The dialog goes before the screen it shows. The screen is then marked closed and its
        // tasks run out, as they may still use the loader, the catalogue and the lists here.
        dialog.reset();
        if (screen) {
            screen->markClosed();
            EXPECT_TRUE(spinUntil([this] { return screen->tasksRunning() == 0; }));
        }
        screen.reset();
        loader.reset();
        // With the loader gone, its connections can drain before the server is destroyed.
        EXPECT_TRUE(spinUntil([this] { return server->openConnections() == 0; }));
        server.reset();
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
        DuplicatesCatalogueTest::TearDown();
    }

    DuplicatesReviewScreen &open()
    {
        // The findings must be filled before this, since the tabs are settled when the review
        // starts.
        screen = DuplicatesReviewScreen::create(findings, operations);
        return *screen;
    }
    DuplicatesReviewDialog &openDialog()
    {
        open();
        dialog = std::make_unique<DuplicatesReviewDialog>(screen);
        dialog->show();
        QCoreApplication::processEvents();
        return *dialog;
    }
    bool settle()
    {
        // Needs an open screen. False means tasks were still running when the wait gave up, so
        // callers assert on it.
        return spinUntil([this] { return screen->tasksRunning() == 0; });
    }
    // The annotated-file warning open over the review, if any.
    QDialog *warning() const
    {
        // The warning is a window of its own and so is looked for among the top-level widgets; a
        // hidden one doesn't count.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("annotatedFileWarning") && w->isVisible())
                return static_cast<QDialog *>(w);
        return nullptr;
    }
    void pressWarningOk()
    {
        QDialog *w = warning();
        // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
        ASSERT_NE(w, nullptr);
        w->findChild<QPushButton *>(QStringLiteral("annotatedOk"))->click();
    }

    static FolderPairGroup group(const QString &volume, const QString &a, const QString &b, QList<DuplicatePair> pairs)
    {
        FolderPairGroup g;
        g.volumeName = volume;
        g.folderA = a;
        g.folderB = b;
        g.pairs = std::move(pairs);
        // Reads the group's own list, because the parameter was moved from on the line above.
        g.pairCount = g.pairs.size();
        return g;
    }
    static DuplicatePair pair(qint64 a, qint64 b, const QString &name, const QString &hash = {}, qint64 size = 0)
    {
        DuplicatePair p;
        p.copyIdA = a;
        p.copyIdB = b;
        p.name = name;
        p.hash = hash;
        p.size = size;
        return p;
    }
    static CloseShotPhoto shot(qint64 id, const QString &path = {}, qint64 size = 0, qint64 capturedAt = 0)
    {
        // Everything follows from the id: shot(3) has file and copy id 3, hash "h3" and name
        // "IMG_3.jpg". A catalogue row with the hash "h3" therefore belongs to it in a look-up.
        CloseShotPhoto p;
        p.fileId = id;
        p.copyId = id;
        p.hash = QStringLiteral("h%1").arg(id);
        p.name = QStringLiteral("IMG_%1.jpg").arg(id);
        p.path = path.isEmpty() ? QStringLiteral("/nowhere/IMG_%1.jpg").arg(id) : path;
        p.folder = QStringLiteral("Foto/2025");
        p.size = size;
        p.capturedAt = capturedAt;
        return p;
    }
    static QImage redImage(int w = 64, int h = 48)
    {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(Qt::red);
        return image;
    }
    // Defined in duplicates_review_test.cpp, so a test that calls it has to be linked with that
    // source.
    static QByteArray jpegOf(const QImage &image);

    DuplicatesFindings findings;
    ReviewOperations operations;
    std::unique_ptr<KitHttpServer> server;
    std::unique_ptr<ThumbnailLoader> loader;
    std::shared_ptr<DuplicatesReviewScreen> screen;
    std::unique_ptr<DuplicatesReviewDialog> dialog;
    QStringList events;
    QStringList notices;
    QStringList opened;
    QStringList lookups;
    QStringList thumbnailLoads;
};

} // namespace corvanta::testing
