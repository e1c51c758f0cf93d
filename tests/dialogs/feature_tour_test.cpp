#include <QApplication>
#include <QPropertyAnimation>

#include <gtest/gtest.h>

#include "dialogs/feature_tour.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

using namespace corvanta;

namespace {

class FeatureTourTest : public ::testing::Test {
protected:
    void SetUp() override { LocalizationScope::instance().setLocaleOverride(QStringLiteral("en")); }
    void TearDown() override
    {
        tour.reset();
        LocalizationScope::instance().setLocaleOverride(std::nullopt);
    }

    FeatureTour &make(std::function<void()> onClose = {})
    {
        tour = std::make_unique<FeatureTour>(std::move(onClose));
        tour->resize(900, 600);
        tour->show();
        QApplication::processEvents();
        return *tour;
    }
    // Where the running animation heads, in pages; -1 when none runs.
    int heading() const
    {
        const QPropertyAnimation &a = tour->pageAnimation();
        return a.state() == QAbstractAnimation::Running ? qRound(a.endValue().toReal()) : -1;
    }
    // The end of the running turn, as though it had played out.
    void finishTurn()
    {
        const QPropertyAnimation &a = tour->pageAnimation();
        if (a.state() == QAbstractAnimation::Running)
            tour->setPagePosition(a.endValue().toReal());
        const_cast<QPropertyAnimation &>(a).stop();
    }
    // Where the tour is after `ms` more of the manual clock, turns played out.
    void advance(qint64 ms)
    {
        clock.advance(ms);
        finishTurn();
    }

    corvanta::testing::ManualClock clock;
    std::unique_ptr<FeatureTour> tour;
};

// Page 1 opens with back disabled; the 20-s tick heads for page 2 in 450 ms on the
// ease-in-out cubic, without anything waiting for it; next turns in 400 ms.
TEST_F(FeatureTourTest, TickAndNextTurnOnTheCurve)
{
    FeatureTour &t = make();
    EXPECT_EQ(t.currentPage(), 0);
    EXPECT_FALSE(t.backButton()->isEnabled());
    EXPECT_TRUE(t.nextButton()->isEnabled());
    EXPECT_EQ(t.headlines().size(), FeatureTour::kPageCount);

    clock.advance(19'999);
    EXPECT_EQ(heading(), -1);
    clock.advance(1);
    EXPECT_EQ(heading(), 1);
    EXPECT_EQ(t.pageAnimation().duration(), 450);
    const QEasingCurve curve = t.pageAnimation().easingCurve();
    EXPECT_EQ(curve.type(), QEasingCurve::BezierSpline);
    EXPECT_EQ(curve.toCubicSpline(), QList<QPointF>({QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1)}));
    finishTurn();
    EXPECT_EQ(t.currentPage(), 1);
    EXPECT_TRUE(t.backButton()->isEnabled());

    t.nextButton()->click();
    EXPECT_EQ(heading(), 2);
    EXPECT_EQ(t.pageAnimation().duration(), 400);
}

// On page 13 next is disabled, yet the tick turns back to page 1.
TEST_F(FeatureTourTest, LastPageWrapsOnTheTick)
{
    FeatureTour &t = make();
    t.setPagePosition(12);
    EXPECT_EQ(t.currentPage(), 12);
    EXPECT_FALSE(t.nextButton()->isEnabled());
    EXPECT_TRUE(t.dot(12)->isCurrent());
    advance(20'000);
    EXPECT_EQ(t.currentPage(), 0);
}

// Buttons and dots start the period afresh; a swipe does not, and the next tick turns
// from the page it left shown.
TEST_F(FeatureTourTest, DotsRestartThePeriodSwipesDoNot)
{
    struct Row {
        const char *name;
        bool swipe;
        int expectAt20;
        int expectAt35;
    };
    const Row rows[] = {
        {"tap on the shown dot at 15 s", false, 0, 1},
        {"swipe to page 5 at 15 s", true, 5, 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FeatureTour &t = make();
        const qint64 start = clock.monotonicMs();
        clock.advance(15'000);
        if (row.swipe)
            t.setPagePosition(4);
        else
            t.dot(0)->click();
        finishTurn();
        clock.advance(start + 20'000 - clock.monotonicMs());
        finishTurn();
        EXPECT_EQ(t.currentPage(), row.expectAt20);
        clock.advance(start + 35'000 - clock.monotonicMs());
        finishTurn();
        EXPECT_EQ(t.currentPage(), row.expectAt35);
    }
}

// Mid-swipe the page nearest the position counts as shown.
TEST_F(FeatureTourTest, CurrentPageFollowsThePosition)
{
    FeatureTour &t = make();
    QList<int> reported;
    QObject recording; // the connection ends with the list it fills
    QObject::connect(&t, &FeatureTour::currentPageChanged, &recording, [&](int page) { reported << page; });
    t.setPagePosition(0.4);
    EXPECT_EQ(t.currentPage(), 0);
    t.setPagePosition(0.6);
    EXPECT_EQ(t.currentPage(), 1);
    t.setPagePosition(2.51);
    EXPECT_EQ(t.currentPage(), 3);
    EXPECT_EQ(reported, QList<int>({1, 3}));
}

// Paused, nothing turns in a minute; play waits a full 20 s from its press.
TEST_F(FeatureTourTest, PauseAndPlay)
{
    FeatureTour &t = make();
    const QString turning = t.playPauseButton()->text();
    t.playPauseButton()->click();
    EXPECT_TRUE(t.paused());
    EXPECT_NE(t.playPauseButton()->text(), turning);
    EXPECT_FALSE(t.autoAdvanceRunning());
    advance(60'000);
    EXPECT_EQ(t.currentPage(), 0);
    // Buttons still work while paused, and do not start the turning.
    t.nextButton()->click();
    finishTurn();
    EXPECT_EQ(t.currentPage(), 1);
    EXPECT_FALSE(t.autoAdvanceRunning());

    t.playPauseButton()->click();
    EXPECT_FALSE(t.paused());
    advance(19'999);
    EXPECT_EQ(t.currentPage(), 1);
    advance(1);
    EXPECT_EQ(t.currentPage(), 2);
}

// The close button exists only with onClose and calls it; a dropped tour leaves no timer.
TEST_F(FeatureTourTest, CloseButtonOnlyWithOnCloseAndDisposalStopsTheTimer)
{
    EXPECT_EQ(make().closeButton(), nullptr);
    int closes = 0;
    FeatureTour &t = make([&] { ++closes; });
    ASSERT_NE(t.closeButton(), nullptr);
    EXPECT_EQ(t.closeButton()->toolTip(), lookupAppLocalizations(QStringLiteral("en")).closeText());
    t.closeButton()->click();
    EXPECT_EQ(closes, 1);
    tour.reset();
    EXPECT_EQ(clock.pendingTimers(), 0);
    clock.advance(60'000);
}

// The dot of the shown page grows to 18 wide in 250 ms; the others stay 6.
TEST_F(FeatureTourTest, DotsAnimateTheirWidth)
{
    FeatureTour &t = make();
    t.dot(3)->click();
    finishTurn();
    EXPECT_TRUE(t.dot(3)->isCurrent());
    EXPECT_FALSE(t.dot(0)->isCurrent());
    EXPECT_EQ(t.dot(3)->animation().duration(), 250);
    EXPECT_DOUBLE_EQ(t.dot(3)->animation().endValue().toReal(), 1.0);
    EXPECT_TRUE(
        corvanta::testing::spinUntil([&] { return t.dot(3)->pillWidth() == 18.0 && t.dot(0)->pillWidth() == 6.0; }));
}

// A switch of the language rewrites the pages in the new one, keeping the page shown.
TEST_F(FeatureTourTest, PagesFollowTheLanguage)
{
    FeatureTour &t = make();
    t.setPagePosition(6);
    EXPECT_EQ(t.headlines().first(), lookupAppLocalizations(QStringLiteral("en")).tipsTitleText());
    LocalizationScope::instance().setLocaleOverride(QStringLiteral("de"));
    QApplication::processEvents();
    const AppLocalizations &de = lookupAppLocalizations(QStringLiteral("de"));
    EXPECT_EQ(t.headlines().first(), de.tipsTitleText());
    EXPECT_EQ(t.headlines().last(), de.presentationMapTitleText());
    EXPECT_EQ(t.currentPage(), 6);
}

} // namespace
