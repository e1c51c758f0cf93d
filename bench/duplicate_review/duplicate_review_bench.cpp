// The duplicates review over large findings (5,000 content groups of 10 pairs, 10,000
// same-folder groups, 20,000 close shots) and over a hundredth of each, offscreen: the
// first paint, a chip press and a page scrolled in each tab. Prints each time (the
// median of several rounds), the ratios large to small (target at most 1.5) and the
// peak memory. Thumbnails point at
// a port where nothing listens, so every image goes through a failed load.
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/loopback_endpoint.h"
#include "kit/bench_home.h"
#include "kit/bench_memory.h"
#include "search/duplicates_review_widgets.h"
#include "shell/thumbnail_loader.h"

using namespace corvanta;
using namespace corvanta::bench;

namespace {

DuplicatePair pairOf(qint64 id, const QString &folder)
{
    DuplicatePair p;
    p.copyIdA = id;
    p.copyIdB = id + 1;
    p.name = QStringLiteral("IMG_%1.jpg").arg(id);
    p.hash = QStringLiteral("%1").arg(id, 20, 16, QLatin1Char('0'));
    p.size = 1'000'000 + id;
    p.pathA = folder + QLatin1Char('/') + p.name;
    p.pathB = folder + QStringLiteral("/IMG_%1 copia.jpg").arg(id);
    return p;
}

DuplicatesFindings findingsOf(int content, int same, int shots)
{
    DuplicatesFindings f;
    qint64 id = 1;
    for (int g = 0; g < content; ++g) {
        FolderPairGroup group;
        group.volumeName = QStringLiteral("Disco %1").arg(g % 5);
        group.folderA = QStringLiteral("/media/u/Disco/Foto/%1/Mare").arg(g);
        group.folderB = QStringLiteral("/media/u/Disco/Backup/%1/Mare").arg(g);
        for (int i = 0; i < 10; ++i, id += 2) {
            DuplicatePair p = pairOf(id, group.folderA);
            p.pathA.clear();
            p.pathB.clear();
            group.pairs << p;
        }
        group.pairCount = group.pairs.size();
        group.folderAFileCount = 120;
        group.folderBFileCount = 40;
        f.contentGroups << group;
    }
    for (int g = 0; g < same; ++g, id += 2) {
        FolderPairGroup group;
        group.volumeName = QStringLiteral("Disco %1").arg(g % 5);
        group.folderA = group.folderB = QStringLiteral("/media/u/Disco/Foto/%1").arg(g);
        group.pairs << pairOf(id, group.folderA);
        group.pairCount = 1;
        f.sameFolderGroups << group;
    }
    for (int i = 0; i < shots; ++i) {
        CloseShotPhoto photo;
        photo.fileId = photo.copyId = i + 1;
        photo.hash = QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0'));
        photo.name = QStringLiteral("IMG_%1.jpg").arg(i);
        photo.path = QStringLiteral("/nowhere/IMG_%1.jpg").arg(i);
        photo.folder = QStringLiteral("Foto/2025");
        photo.size = 2'000'000;
        photo.capturedAt = 1'700'000'000'000 + qint64(i) * 2000;
        f.closeShots << photo;
    }
    return f;
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

struct Figures {
    double firstPaint = 0;
    double chipPress = 0;
    double contentPage = 0;
    double samePage = 0;
    double shotsPage = 0;
};

double pagesOf(QAbstractScrollArea *view, int pages)
{
    view->viewport()->repaint();
    QCoreApplication::processEvents();
    view->viewport()->repaint();
    QScrollBar *bar = view->verticalScrollBar();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < pages; ++i) {
        // A list shorter than the pages starts again at the top, so every page shows
        // other rows than the one before.
        bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
        view->viewport()->repaint();
        QCoreApplication::processEvents();
        view->viewport()->repaint();
    }
    return msSince(timer) / pages;
}

Figures run(ThumbnailLoader &loader, int content, int same, int shots)
{
    DuplicatesFindings findings = findingsOf(content, same, shots);
    findings.services.images = reviewImagesOf(loader);
    findings.services.loopbackOrigin = loopbackOrigin();
    ReviewOperations operations;
    operations.closeShotThumbnail
        = [](DuplicatesFindings, CloseShotPhoto) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
    Figures out;
    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<DuplicatesReviewScreen> screen = DuplicatesReviewScreen::create(std::move(findings), operations);
    auto *dialog = new DuplicatesReviewDialog(screen);
    dialog->show();
    auto *contentView = static_cast<DuplicatePairListView *>(dialog->viewOf(ReviewTab::Content));
    contentView->viewport()->repaint();
    out.firstPaint = msSince(timer);
    QCoreApplication::processEvents();
    contentView->viewport()->repaint();

    // A press on the first card's "keep A" chip: stored at once (no look-up is wired
    // here), its row repainted and the trash button counting the group's copies.
    int row = 0;
    while (contentView->groupOfRow(row) < 0)
        ++row;
    QPoint at;
    for (const CardPart &part : contentView->partsOfRow(row))
        if (part.role == CardPart::Role::Chip && part.value == pairChoice::a)
            at = part.rect.center() - QPoint(0, contentView->verticalScrollBar()->value());
    timer.restart();
    QMouseEvent press(QEvent::MouseButtonPress, at, contentView->viewport()->mapToGlobal(at), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(contentView->viewport(), &press);
    contentView->viewport()->repaint();
    dialog->trashButton()->repaint();
    out.chipPress = msSince(timer);

    out.contentPage = pagesOf(contentView, 20);
    screen->selectTab(1);
    out.samePage = pagesOf(static_cast<QAbstractScrollArea *>(dialog->viewOf(ReviewTab::SameFolder)), 20);
    screen->selectTab(2);
    out.shotsPage = pagesOf(static_cast<QAbstractScrollArea *>(dialog->viewOf(ReviewTab::CloseShots)), 20);
    delete dialog;
    screen->markClosed();
    QCoreApplication::processEvents();
    return out;
}

double medianOf(const QList<Figures> &rounds, double Figures::*field)
{
    std::vector<double> values;
    for (const Figures &figures : rounds)
        values.push_back(figures.*field);
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print(const char *what, double small, double large)
{
    std::printf("%-22s small %8.3f ms   large %8.3f ms   ratio %.2f (target at most 1.5)  %s\n", what, small, large,
        large / small, large / small <= 1.5 ? "ok" : "MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const BenchHome home;
    QApplication app(argc, argv);
    setThumbnailEndpoint(QStringLiteral("127.0.0.1"), 1);
    ThumbnailLoader loader;

    run(loader, 50, 100, 200); // warms fonts, styles and the loader
    // Small and large by turns, each figure the median of its rounds: one timing of a
    // few milliseconds says little on a loaded machine.
    constexpr int kRounds = 5;
    QList<Figures> small;
    QList<Figures> large;
    for (int round = 0; round < kRounds; ++round) {
        small << run(loader, 50, 100, 200);
        large << run(loader, 5'000, 10'000, 20'000);
    }
    std::printf("median of %d rounds\n", kRounds);
    const auto figure = [&](const char *what, double Figures::*field) {
        print(what, medianOf(small, field), medianOf(large, field));
    };
    figure("first paint", &Figures::firstPaint);
    figure("chip press", &Figures::chipPress);
    figure("content page", &Figures::contentPage);
    figure("same-folder page", &Figures::samePage);
    figure("close-shot page", &Figures::shotsPage);
    std::printf("peak memory: %lld KiB\n", static_cast<long long>(peakKiB()));
    return 0;
}
