#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include <gtest/gtest.h>

#include "dialogs/map_grid_painter.h"
#include "shell/app_theme.h"
#include "shell/small_elements.h"

namespace corvanta {
namespace {

// A button showing only a sign is read out by its tooltip, and follows a new tooltip; a
// button with words, or a name the program gave, keeps its own.
TEST(IconButtonNames, SignsAreReadAsTheirTooltips)
{
    nameIconButtonsByTooltip(*static_cast<QApplication *>(QCoreApplication::instance()));
    QWidget window;
    auto *folder = new QToolButton(&window);
    folder->setText(QStringLiteral("\U0001F4C2"));
    folder->setToolTip(QStringLiteral("Open log folder in the file manager"));
    auto *words = new QPushButton(QStringLiteral("Close"), &window);
    words->setToolTip(QStringLiteral("Closes it"));
    auto *named = new QToolButton(&window);
    named->setText(QStringLiteral("\u2715"));
    named->setAccessibleName(QStringLiteral("Dismiss"));
    named->setToolTip(QStringLiteral("Close"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto nameOf = [](QWidget *w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };
    EXPECT_EQ(nameOf(folder), QStringLiteral("Open log folder in the file manager"));
    EXPECT_EQ(nameOf(words), QStringLiteral("Close"));
    EXPECT_EQ(nameOf(named), QStringLiteral("Dismiss"));
    folder->setToolTip(QStringLiteral("<b>Open</b> folder"));
    EXPECT_EQ(nameOf(folder), QStringLiteral("Open folder"));
}

// A zero count takes no space; other counts show their decimal digits without grouping.
TEST(CountBadge, ZeroTakesNoSpaceAndDigitsAreUngrouped)
{
    CountBadge zero(0, Qt::green);
    EXPECT_EQ(zero.sizeHint(), QSize(0, 0));
    EXPECT_TRUE(zero.text().isEmpty());

    CountBadge one(1, Qt::green);
    EXPECT_EQ(one.text(), QStringLiteral("1"));
    EXPECT_GT(one.sizeHint().width(), 0);

    CountBadge many(1234, Qt::red);
    EXPECT_EQ(many.text(), QStringLiteral("1234"));
}

// A card with an action runs it on a click; a card without one neither reacts nor shows feedback.
TEST(StatCard, TapRunsTheActionOnlyWhenGiven)
{
    int taps = 0;
    StatCard tappable(
        HomeIcon::Warning, Qt::yellow, QStringLiteral("3 at risk"), QStringLiteral("1 MB"), [&] { ++taps; });
    tappable.resize(200, 50);
    tappable.show();
    QTest::mouseClick(&tappable, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(tappable.isTappable());

    StatCard still(HomeIcon::Folder, Qt::gray, QStringLiteral("t"), QStringLiteral("s"));
    still.resize(200, 50);
    still.show();
    QTest::mousePress(&still, Qt::LeftButton);
    EXPECT_FALSE(still.isPressed());
    QTest::mouseRelease(&still, Qt::LeftButton);
    EXPECT_FALSE(still.isTappable());
}

// The grid has verticals every 20 px then horizontals every 20 px, below the width and height.
TEST(MapGridPainter, LinesEvery20PxAndNeverRepaints)
{
    const QList<QLineF> lines = MapGridPainter::gridLines(QSizeF(40, 20));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QLineF(0, 0, 0, 20));
    EXPECT_EQ(lines[1], QLineF(20, 0, 20, 20));
    EXPECT_EQ(lines[2], QLineF(0, 0, 40, 0));
    EXPECT_TRUE(MapGridPainter::gridLines(QSizeF(0, 0)).isEmpty());
    EXPECT_FALSE(MapGridPainter().shouldRepaint(MapGridPainter()));

    // Painting does not clear the canvas and uses the dark teal stroke.
    QImage image(40, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        MapGridPainter().paint(p, QSizeF(40, 20));
    }
    EXPECT_EQ(image.pixel(10, 10), qRgb(255, 255, 255));
    EXPECT_NE(image.pixel(20, 10), qRgb(255, 255, 255));
}

} // namespace
} // namespace corvanta

namespace corvanta {

// On a narrow card a title wraps at word boundaries onto its second line, so its
// numbers stay whole; only what does not fit on the last line is elided.
TEST(ElidedLabel, WrapsBeforeItElides)
{
    ElidedLabel label;
    QFont font = label.font();
    font.setPointSize(12);
    label.setFont(font);
    label.setMaxLines(2);
    const QFontMetrics fm(font);
    const QString title = QStringLiteral("16795 file in 17000 posizioni");
    label.setText(title);
    label.resize(std::max(fm.horizontalAdvance(QStringLiteral("16795 file in")),
                     fm.horizontalAdvance(QStringLiteral("17000 posizioni")))
            + 2,
        2 * fm.height());
    EXPECT_EQ(label.shownLines(), (QStringList{QStringLiteral("16795 file in"), QStringLiteral("17000 posizioni")}));

    label.resize(fm.horizontalAdvance(QStringLiteral("16795 file")) + 2, 2 * fm.height());
    const QStringList narrow = label.shownLines();
    ASSERT_EQ(narrow.size(), 2);
    EXPECT_EQ(narrow.first(), QStringLiteral("16795 file"));
    EXPECT_TRUE(narrow.last().endsWith(QStringLiteral("…")));

    label.setMaxLines(1);
    EXPECT_EQ(label.shownLines().size(), 1);
    EXPECT_EQ(label.minimumSizeHint().height(), fm.height());
}

} // namespace corvanta
