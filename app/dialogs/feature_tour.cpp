/*
 * Builds the guide as a strip of pages inside a scroll area, with a footer of arrows, dots and a
 * pause button. The fractional m_position is the shared truth: animations and user scrolling both
 * pass through followPosition, which derives the current page and refreshes the footer.
 * Code-driven moves are then written to the scroll bar under the m_applying flag, which keeps them
 * from coming back as user input. A periodic timer turns the pages unless paused. A language
 * change rebuilds the pages and keeps the position.
 */
#include "dialogs/feature_tour.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QScrollerProperties>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>

#include "dialogs/map_grid_painter.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

const QColor kGround(0x0b, 0x0f, 0x19);
const QColor kCardGround(0x16, 0x1c, 0x2b);
const QColor kHint(0x8f, 0xa3, 0xbf);
const QColor kBody(0xd5, 0xdb, 0xe6);
const QColor kDim(0x6b, 0x74, 0x85);
// The two ends of the blend that TourDot paints between: idle first, shown second.
const QColor kDotIdle(0x3a, 0x40, 0x52);
const QColor kDotShown(0xa5, 0xb4, 0xfc);
const QColor kRed(0xef, 0x44, 0x44);
const QColor kBlue(0x3b, 0x82, 0xf6);
const QColor kGreen(0x22, 0xc5, 0x5e);
const QColor kAmber(0xf5, 0x9e, 0x0b);
const QColor kLightBlue(0x7d, 0xd3, 0xfc);
const QColor kPurple(0x8b, 0x5c, 0xf6);

// The accent of each page, in page order.
const QColor kAccents[FeatureTour::kPageCount] = {QColor(0xfb, 0xbf, 0x24), QColor(0x60, 0xa5, 0xfa),
    QColor(0xf9, 0x73, 0x16), QColor(0x38, 0xbd, 0xf8), QColor(0xa7, 0x8b, 0xfa), QColor(0x34, 0xd3, 0x99),
    QColor(0x81, 0x8c, 0xf8), QColor(0xf8, 0x71, 0x71), QColor(0x22, 0xd3, 0xee), QColor(0x4a, 0xde, 0x80),
    QColor(0xc0, 0x84, 0xfc), QColor(0xfb, 0x92, 0x3c), QColor(0x2d, 0xd4, 0xbf)};

// Starts from the widget's own font, so the family is kept and only size and weight change. The
// size is in pixels, to match the pixel measures used in the layouts.
QFont pixelFont(const QWidget *w, int px, int weight = QFont::Normal)
{
    QFont f = w->font();
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// Style sheets read the eight-digit form as alpha first. The default name() would drop the alpha
// and turn the tints opaque: kLightBlue at alpha 40 must come out as "#287dd3fc".
QString colourCss(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// Takes the font from the parent, because the label's own font is about to be replaced. Plain text
// format shows any markup characters in a translation literally, and the transparent ground lets
// the card behind show through.
QLabel *textLabel(QWidget *parent, const QString &text, int px, const QColor &colour, int weight = QFont::Normal)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(pixelFont(parent, px, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colourCss(colour)));
    return label;
}

// One line cut with an ellipsis at the label's width.
class ElidedText final : public QLabel {
public:
    ElidedText(const QString &text, QWidget *parent)
        : QLabel(parent)
        , m_full(text)
    {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(40);
        // The Ignored policy keeps a long name from widening the page: the layout disregards the
        // size hint and gives what room there is, down to the 40-pixel minimum. It also means that
        // the shortened text set during a resize does not feed back into the width.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(text);
        setToolTip(text);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // Always cuts from the full text, not from the text on show, so a label that grows again
        // gets its letters back. The metrics are read here because callers set the font after
        // construction.
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString m_full;
};

// A square tile with an icon glyph on a tint of the colour.
QLabel *iconTile(QWidget *parent, const QString &glyph, const QColor &colour, int size)
{
    auto *tile = new QLabel(glyph, parent);
    tile->setTextFormat(Qt::PlainText);
    tile->setAlignment(Qt::AlignCenter);
    tile->setFixedSize(size, size);
    // Glyph and corner scale with the tile: a size of 42 gives a 21-pixel glyph and a radius of
    // 10, a size of 60 gives 30 and 15.
    tile->setFont(pixelFont(parent, size / 2));
    QColor tint = colour;
    // An alpha of 46 out of 255 is about 18 percent, so the ground stays a faint version of the
    // glyph's own colour.
    tint.setAlpha(46);
    tile->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px;")
                            .arg(colourCss(tint), colourCss(colour))
                            .arg(size / 4));
    return tile;
}

// The sheet selects by object name on purpose. QLabel derives from QFrame, so a plain QFrame
// selector would also give the labels inside the card its ground and rounded corners.
QFrame *card(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("tourCard"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#tourCard { background: %1; border-radius: 12px; }").arg(colourCss(kCardGround)));
    return frame;
}

// The body's text: one run, two keys with an empty line between, or three runs with the
// middle one bold.
struct CardText {
    QStringList runs;
    // Takes effect only with exactly three runs; with another number they are joined as plain
    // paragraphs.
    bool middleBold = false;
};

QWidget *tipCard(
    QWidget *parent, const QString &glyph, const QColor &accent, const QString &title, const CardText &text)
{
    QFrame *frame = card(parent);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    row->addWidget(iconTile(frame, glyph, accent, 42), 0, Qt::AlignTop);
    auto *col = new QVBoxLayout;
    col->setSpacing(6);
    col->addWidget(textLabel(frame, title, 18, Qt::white, QFont::DemiBold));
    QLabel *body = nullptr;
    // The bold form needs rich text, so each run is escaped on its own and the bold tags are the
    // only markup. Nothing is put between the runs: spaces around the bold part must come with the
    // texts. In the other form, runs "a" and "b" become "a", an empty line, then "b".
    if (text.middleBold && text.runs.size() == 3) {
        body = new QLabel(frame);
        body->setTextFormat(Qt::RichText);
        body->setWordWrap(true);
        body->setFont(pixelFont(frame, 16));
        body->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colourCss(kBody)));
        body->setText(text.runs[0].toHtmlEscaped() + QStringLiteral("<b>") + text.runs[1].toHtmlEscaped()
            + QStringLiteral("</b>") + text.runs[2].toHtmlEscaped());
    } else {
        body = textLabel(frame, text.runs.join(QStringLiteral("\n\n")), 16, kBody);
    }
    col->addWidget(body);
    row->addLayout(col, 1);
    return frame;
}

// A rounded pill of text.
QLabel *pill(QWidget *parent, const QString &text, const QColor &fg, const QColor &bg, int px = 13)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(pixelFont(parent, px, QFont::DemiBold));
    label->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 3px 10px;")
                             .arg(colourCss(fg), colourCss(bg)));
    // Maximum lets the pill shrink but not grow past its hint, so spare room in a row goes to the
    // stretch or the text beside it.
    label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return label;
}

// Works on a copy, which leaves the shared colour constants as they are.
QColor tinted(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

// The illustrated map of page 13: the grid and five pins at fixed fractions.
class TourMapPanel final : public QWidget {
public:
    explicit TourMapPanel(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(110);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // The position is a fraction of the panel's width and height and marks the tip of the pin, not
    // its head. On a panel 300 wide and 110 high, 0.18 and 0.35 put the tip at 54, 38.5.
    struct Pin {
        QColor colour;
        qreal x;
        qreal y;
    };
    // The head rises 18 pixels above the tip, so y must leave that room. The highest pin here has
    // 0.28 of 110, which is 30.8, and its head starts at 12.8.
    static QList<Pin> pins()
    {
        return {
            {kRed, 0.18, 0.35}, {kGreen, 0.45, 0.55}, {kRed, 0.62, 0.28}, {kAmber, 0.75, 0.65}, {kGreen, 0.30, 0.72}};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel of inset puts the one-pixel border on pixel centres, where it is drawn
        // sharp and is not cut at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath clip;
        clip.addRoundedRect(box, 8, 8);
        p.fillPath(clip, QColor(0x0f, 0x1a, 0x24));
        // The clip holds the grid inside the rounded corners. It is lifted again before the border
        // and the pins, which are drawn unclipped.
        p.save();
        p.setClipPath(clip);
        MapGridPainter().paint(p, size());
        p.restore();
        p.setPen(QPen(QColor(0x2a, 0x3a, 0x4a), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(clip);
        QFont f = font();
        f.setPixelSize(18);
        p.setFont(f);
        for (const Pin &pin : pins()) {
            const QPointF tip(pin.x * width(), pin.y * height());
            // A soft shadow under an 18-px marker whose point stands on the spot.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 90));
            p.drawEllipse(tip + QPointF(0, 1), 6, 2.5);
            QPainterPath marker;
            // The head is a circle 12 across, from 18 to 6 above the tip. The triangle starts 10
            // above the tip, so the two shapes overlap.
            const QRectF head(tip.x() - 6, tip.y() - 18, 12, 12);
            marker.addEllipse(head);
            QPainterPath point;
            point.moveTo(tip.x() - 5, tip.y() - 10);
            point.lineTo(tip);
            point.lineTo(tip.x() + 5, tip.y() - 10);
            point.closeSubpath();
            // The shapes have to be merged, not just added to one path: a painter path fills by
            // the odd-even rule by default, which would leave the overlap of head and point empty.
            marker = marker.united(point);
            p.setBrush(pin.colour);
            p.drawPath(marker);
            p.setBrush(QColor(255, 255, 255, 200));
            p.drawEllipse(head.center(), 2.5, 2.5);
        }
    }
};

// Page frame: icon tile, headline and subtitle; the body goes into the returned layout.
struct PageParts {
    // This is the scroll area, not the content widget inside it, so a page can be moved, shown and
    // deleted as one piece.
    QWidget *page;
    QVBoxLayout *body;
    QLabel *headline;
};

// Each page scrolls vertically by itself when its text is taller than the view. The content is
// resized to the view's width, so labels wrap and no sideways scrolling is needed inside a page,
// leaving that direction to the pager.
PageParts pageFrame(
    QWidget *strip, const QString &glyph, const QColor &accent, const QString &headline, const QString &subtitle)
{
    auto *scroll = new QScrollArea(strip);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(40, 16, 40, 16);
    col->setSpacing(14);
    auto *top = new QHBoxLayout;
    top->setSpacing(18);
    top->addWidget(iconTile(content, glyph, accent, 60), 0, Qt::AlignTop);
    QLabel *title = textLabel(content, headline, 34, Qt::white, QFont::DemiBold);
    // headlines() finds this label by its name, so the two strings have to stay the same.
    title->setObjectName(QStringLiteral("headline"));
    top->addWidget(title, 1);
    col->addLayout(top);
    col->addWidget(textLabel(content, subtitle, 18, accent));
    auto *body = new QVBoxLayout;
    body->setSpacing(12);
    col->addLayout(body);
    // Takes the spare height, so a short page keeps its cards at the top instead of spreading them
    // out.
    col->addStretch(1);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    return {scroll, body, title};
}

QWidget *sampleRow(
    QWidget *parent, const QColor &colour, const QString &name, const QString &size, const QString &legend)
{
    QFrame *frame = card(parent);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    auto *bar = new QFrame(frame);
    bar->setFixedSize(4, 44);
    bar->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(colourCss(colour)));
    row->addWidget(bar);
    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    auto *title = new ElidedText(name, frame);
    title->setFont(pixelFont(frame, 15, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    col->addWidget(title);
    auto *line = new QHBoxLayout;
    // With no spacing, the size with its dot and the legend read as one line although they are two
    // labels in different colours.
    line->setSpacing(0);
    line->addWidget(textLabel(frame, size + QStringLiteral(" · "), 13, kDim));
    line->addWidget(textLabel(frame, legend, 13, colour), 1);
    col->addLayout(line);
    row->addLayout(col, 1);
    return frame;
}

// Pills that wrap onto new lines as the width asks.
class WrapRow final : public QWidget {
public:
    explicit WrapRow(QWidget *parent)
        : QWidget(parent)
    { }
    // The row has no layout, so it adopts the widget itself. Items should be added before the row
    // is laid out: a later one gets its place only at the next resize.
    void add(QWidget *w)
    {
        w->setParent(this);
        m_items.append(w);
        updateGeometry();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    // The height depends on the width, so the hint is worked out for a nominal width of 300;
    // heightForWidth gives the figure for the real one.
    QSize sizeHint() const override { return {300, place(300, false)}; }

protected:
    void resizeEvent(QResizeEvent *) override { place(width(), true); }

private:
    // Measuring and placing share this loop, so the reported height agrees with the placed items.
    // With a width of 100 and three items of 40 by 20, the first two start at 0 and 46; the third
    // would end at 132, so it moves to a new line at y 26, and the height is 46. An empty row has
    // height 0.
    int place(int width, bool apply) const
    {
        int x = 0;
        int y = 0;
        int lineHeight = 0;
        for (QWidget *w : m_items) {
            const QSize s = w->sizeHint();
            // The x > 0 test keeps an item wider than the row at the start of its line; without it
            // such an item would first leave an empty line above itself.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += lineHeight + 6;
                lineHeight = 0;
            }
            if (apply)
                w->setGeometry(x, y, s.width(), s.height());
            x += s.width() + 6;
            lineHeight = qMax(lineHeight, s.height());
        }
        return y + lineHeight;
    }
    QList<QWidget *> m_items;
};

QWidget *resultRow(QWidget *parent, const QString &name, const QStringList &tags, const QString &caption)
{
    QFrame *frame = card(parent);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(iconTile(frame, QStringLiteral("🖼"), kLightBlue, 48), 0, Qt::AlignTop);
    auto *col = new QVBoxLayout;
    col->setSpacing(4);
    auto *title = new ElidedText(name, frame);
    title->setFont(pixelFont(frame, 15, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    col->addWidget(title);
    auto *tagRow = new WrapRow(frame);
    for (const QString &tag : tags)
        tagRow->add(textLabel(frame, QStringLiteral("#") + tag, 13, kLightBlue));
    col->addWidget(tagRow);
    col->addWidget(textLabel(frame, caption, 13, kDim));
    row->addLayout(col, 1);
    return frame;
}

// The kept flag alone picks green or red and the tick or cross, and the same colour is used for
// the mark, a faint ground and a stronger border. The caller's mark text has to agree with the
// flag.
QWidget *fileTile(QWidget *parent, bool kept, const QString &mark, const QString &name, const QString &placeSize)
{
    auto *tile = new QFrame(parent);
    const QColor colour = kept ? kGreen : kRed;
    tile->setObjectName(QStringLiteral("tile"));
    tile->setStyleSheet(QStringLiteral("QFrame#tile { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(colourCss(tinted(colour, 30)), colourCss(tinted(colour, 140))));
    auto *col = new QVBoxLayout(tile);
    col->setContentsMargins(10, 8, 10, 8);
    col->setSpacing(3);
    col->addWidget(
        textLabel(tile, (kept ? QStringLiteral("✔ ") : QStringLiteral("✖ ")) + mark, 12, colour, QFont::DemiBold));
    auto *title = new ElidedText(name, tile);
    title->setFont(pixelFont(tile, 13, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    col->addWidget(title);
    col->addWidget(textLabel(tile, placeSize, 12, kDim));
    return tile;
}

// The left side is drawn as the kept file and the right side as the one to delete, so callers pass
// the survivor's name and place first.
QWidget *comparisonBox(QWidget *parent, const AppLocalizations &t, const QString &leftName, const QString &rightName,
    const QString &leftPlace, const QString &rightPlace, const QString &caption)
{
    QFrame *frame = card(parent);
    auto *col = new QVBoxLayout(frame);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    auto *row = new QHBoxLayout;
    row->addWidget(fileTile(frame, true, t.keepLowerText(), leftName, leftPlace), 1);
    row->addWidget(textLabel(frame, QStringLiteral("⇄"), 20, kDim), 0);
    row->addWidget(fileTile(frame, false, t.deleteLowerText(), rightName, rightPlace), 1);
    col->addLayout(row);
    col->addWidget(textLabel(frame, caption, 13, kDim));
    return frame;
}

// Appends the pages in order, and the order counts: a page's index is its accent, its dot and its
// place on the strip, one less than the number in the comments below. There must be kPageCount of
// them, because the strip is sized by that constant. Widgets created with the strip as parent move
// under their page once its layout takes them, so deleting a page deletes its cards too.
void buildPages(QWidget *strip, const AppLocalizations &t, QList<QWidget *> &pages)
{
    auto add = [&](const PageParts &parts) { pages.append(parts.page); };
    auto accent = [](int page) { return kAccents[page]; };

    // 1. Tips to start.
    {
        PageParts p = pageFrame(strip, QStringLiteral("💡"), accent(0), t.tipsTitleText(), t.tipStartRightText());
        p.body->addWidget(tipCard(
            strip, QStringLiteral("🔌"), accent(0), t.tipTripPhotosTitleText(), {{t.tipFirstTransferUsbText()}}));
        p.body->addWidget(tipCard(strip, QStringLiteral("☁"), accent(0), t.tipCloudFoldersTitleText(),
            {{t.tipCloudPlaceholdersText(), t.checkRealPhotoCountHintText()}}));
        add(p);
    }
    // 2. iPhone and Android.
    {
        PageParts p = pageFrame(
            strip, QStringLiteral("📱"), accent(1), t.tipIosAndroidDifferenceTitleText(), t.iosBackgroundLimitsText());
        // The closing true selects the bold form, with the middle text in bold between the other
        // two.
        p.body->addWidget(tipCard(strip, QStringLiteral("↗"), accent(1), t.keepAppOpenText(),
            {{t.forAutomaticSyncText(), t.onIosText(), t.tipIosReopenAppText()}, true}));
        p.body->addWidget(tipCard(strip, QStringLiteral("🔋"), accent(1), t.iosPowerSavingText(),
            {{t.tipManyFilesToSendText(), t.onIosText(), t.tipIosBackgroundDelayText()}, true}));
        add(p);
    }
    // 3. Full scan.
    {
        PageParts p
            = pageFrame(strip, QStringLiteral("⟳"), accent(2), t.tipFullScanTitleText(), t.tipAutoCheckLimitsText());
        p.body->addWidget(tipCard(strip, QStringLiteral("📂"), accent(2), t.tipExternalDriveChangedTitleText(),
            {{t.tipExternalDriveChangedText()}}));
        p.body->addWidget(tipCard(strip, QStringLiteral("⏻"), accent(2), t.tipChangesWhileClosedTitleText(),
            {{t.tipChangesWhileClosedText()}}));
        add(p);
    }
    // 4. Search modes.
    {
        PageParts p = pageFrame(
            strip, QStringLiteral("🔎"), accent(3), t.tipSearchModesTitleText(), t.tipSearchModeButtonText());
        p.body->addWidget(tipCard(
            strip, QStringLiteral("🔍"), accent(3), t.magnifierExtendedDefaultText(), {{t.tipExtendedSearchText()}}));
        p.body->addWidget(tipCard(strip, QStringLiteral("❝"), accent(3), t.quotesExactText(),
            {{t.tipExactSearchText(), t.dateSearchHintText()}}));
        add(p);
    }
    // 5. Two commands in Tools.
    {
        PageParts p
            = pageFrame(strip, QStringLiteral("🔧"), accent(4), t.tipTwoCommandsTitleText(), t.tipCheckReallySafeText());
        p.body->addWidget(
            tipCard(strip, QStringLiteral("☝"), accent(4), t.integrityCheckText(), {{t.tipFingerprintText()}}));
        p.body->addWidget(tipCard(strip, QStringLiteral("⧉"), accent(4), t.findAndRemoveDuplicatesText(),
            {{t.tipLocationsVsFilesText(), t.duplicatesSpaceHintText()}}));
        add(p);
    }
    // 6. The rule of three.
    {
        PageParts p = pageFrame(
            strip, QStringLiteral("🛡"), accent(5), t.tipGoldenRuleTitleText(), t.tipThreeCopiesExampleText());
        p.body->addWidget(
            tipCard(strip, QStringLiteral("③"), accent(5), t.tipWhyThreeTitleText(), {{t.tipThreeCopiesText()}}));
        p.body->addWidget(
            tipCard(strip, QStringLiteral("🧹"), accent(5), t.tipFreeUpPhoneTitleText(), {{t.tipFreeUpPhoneText()}}));
        add(p);
    }
    // 7. Memories kept safe.
    {
        PageParts p = pageFrame(
            strip, QStringLiteral("🛡"), accent(6), t.presentationMemoriesTitleText(), t.presentationTaglineText());
        p.body->addWidget(
            tipCard(strip, QStringLiteral("🔄"), accent(6), t.automaticText(), {{t.presentationAutoSyncText()}}));
        p.body->addWidget(tipCard(strip, QStringLiteral("🔒"), accent(6), t.presentationPrivateLocalTitleText(),
            {{t.presentationEncryptedTransferText()}}));
        p.body->addWidget(tipCard(strip, QStringLiteral("⚡"), accent(6), t.presentationZeroCostsTitleText(),
            {{t.presentationNoServersText()}}));
        add(p);
    }
    // 8. Safety pins.
    {
        PageParts p
            = pageFrame(strip, QStringLiteral("📍"), accent(7), t.presentationPinsTitleText(), t.presentationPinsText());
        // Names and sizes are fixed samples, the same in every language, decimal comma included;
        // the legends are translated. Bar and legend share the colour of the pin they explain.
        p.body->addWidget(sampleRow(strip, kRed, QStringLiteral("📷 IMG_20231215_093042.jpg"), QStringLiteral("8,2 MB"),
            t.pinLegendRedPcText()));
        p.body->addWidget(sampleRow(strip, kRed, QStringLiteral("🎥 VID_20240810_184501.mp4"), QStringLiteral("312 MB"),
            t.pinLegendRedMobileText()));
        p.body->addWidget(sampleRow(strip, kBlue, QStringLiteral("📷 IMG_20240101_120000.jpg"), QStringLiteral("4,1 MB"),
            t.pinLegendBlueText()));
        p.body->addWidget(sampleRow(strip, kGreen, QStringLiteral("📷 Vacanze_Sardegna_001.jpg"),
            QStringLiteral("5,8 MB"), t.pinLegendGreenText()));
        add(p);
    }
    // 9. Tags and search.
    {
        PageParts p = pageFrame(
            strip, QStringLiteral("🏷"), accent(8), t.presentationSearchTitleText(), t.presentationSearchText());
        // A picture of a search box made of labels; it takes no input. Its query is the sunset
        // tag, which both results below also carry, so the example stays consistent in any
        // language.
        auto *box = new QFrame(strip);
        box->setObjectName(QStringLiteral("searchBox"));
        box->setStyleSheet(QStringLiteral("QFrame#searchBox { border: 1px solid %1; border-radius: 10px; }")
                               .arg(colourCss(kLightBlue)));
        auto *boxRow = new QHBoxLayout(box);
        boxRow->setContentsMargins(12, 8, 12, 8);
        boxRow->addWidget(textLabel(box, QStringLiteral("🔍"), 16, kLightBlue));
        boxRow->addWidget(textLabel(box, t.sunsetText(), 16, Qt::white), 1);
        boxRow->addWidget(textLabel(box, QStringLiteral("↵"), 16, kDim));
        p.body->addWidget(box);
        p.body->addWidget(resultRow(strip, QStringLiteral("📷 IMG_20230815_193244.jpg"),
            {t.sardiniaText(), t.sunsetText(), t.vacationText()}, t.presentationSampleCaptionBeachText()));
        p.body->addWidget(resultRow(strip, QStringLiteral("📷 Villasimius_sunset.jpg"),
            {t.sardiniaText(), t.sunsetText()}, t.presentationSampleCaptionHeadlandText()));
        auto *pills = new WrapRow(strip);
        for (const QString &tag : {t.vacationText(), t.sardiniaText(), t.documentsTagText(), t.workTagText(),
                 t.familyTagText(), t.sunsetText()})
            pills->add(pill(strip, tag, kLightBlue, tinted(kLightBlue, 40)));
        p.body->addWidget(pills);
        add(p);
    }
    // 10. Freeing space.
    {
        PageParts p = pageFrame(strip, QStringLiteral("🧹"), accent(9), t.presentationFreeUpSpaceTitleText(),
            t.presentationSafeFilesListText());
        auto *chips = new QHBoxLayout;
        chips->addWidget(pill(strip, t.onTwoDisksText(), kGreen, tinted(kGreen, 40)));
        chips->addWidget(pill(strip, t.sortSizeDescendingText(), kDim, tinted(kDim, 40)));
        chips->addStretch(1);
        p.body->addLayout(chips);
        // Name and size are UTF-8 literals and have to be read as such because of the emoji; the
        // age comes from the translated texts. The labels copy what they show, so the rows need to
        // live only while the page is built.
        struct Row {
            bool ticked;
            const char *name;
            const char *size;
            QString age;
        };
        // Ordered from largest to smallest, to agree with the sort pill above; a new row has to
        // fit that order.
        const Row rows[] = {{true, "🎥 VID_20190820_185201.mp4", "1,4 GB", t.fiveYearsAgoText()},
            {true, "📷 Backup_RAW_2021.zip", "820 MB", t.threeYearsAgoText()},
            {true, "🎥 VID_20221231_235959.mp4", "640 MB", t.twoYearsAgoText()},
            {false, "📷 IMG_20240615_120030.jpg", "6,2 MB", t.threeMonthsAgoText()}};
        for (const Row &r : rows) {
            QFrame *frame = card(strip);
            auto *row = new QHBoxLayout(frame);
            row->setContentsMargins(12, 6, 12, 6);
            row->addWidget(
                textLabel(frame, r.ticked ? QStringLiteral("☑") : QStringLiteral("☐"), 18, r.ticked ? kGreen : kDim));
            auto *name = new ElidedText(QString::fromUtf8(r.name), frame);
            name->setFont(pixelFont(frame, 14));
            name->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
            row->addWidget(name, 1);
            row->addWidget(textLabel(frame, QString::fromUtf8(r.size), 14, kGreen, QFont::DemiBold));
            row->addWidget(textLabel(frame, r.age, 13, kDim));
            p.body->addWidget(frame);
        }
        auto *safe = new QHBoxLayout;
        safe->addWidget(textLabel(strip, QStringLiteral("✔"), 18, kGreen), 0, Qt::AlignTop);
        safe->addWidget(textLabel(strip, t.presentationFreeSpaceSafeText(), 14, kBody), 1);
        p.body->addLayout(safe);
        add(p);
    }
    // 11. Duplicates: the kept tile takes the first place-and-size line of its box.
    {
        PageParts p = pageFrame(strip, QStringLiteral("⧉"), accent(10), t.presentationDuplicatesTitleText(),
            t.presentationDuplicatesText());
        p.body->addWidget(comparisonBox(strip, t, QStringLiteral("📷 IMG_20231215_093042.jpg"),
            QStringLiteral("📷 DSC_2024_holiday_copy.jpg"), t.presentationPcSampleText(),
            t.presentationPhoneSampleText(), t.presentationSameFileDifferentNamesText()));
        p.body->addWidget(comparisonBox(strip, t, QStringLiteral("🎥 VID_20220730.mp4"),
            QStringLiteral("🎥 VID_20220730.mp4"), t.presentationPcSizeSampleText(),
            t.presentationBackupDiskSizeSampleText(), t.presentationSameFootageText()));
        auto *row = new QHBoxLayout;
        row->addWidget(pill(strip, QStringLiteral("🧹 ") + t.deleteSelectedText(), Qt::white, kPurple, 14));
        row->addWidget(textLabel(strip, t.presentationDeleteSafeNoteText(), 13, kDim), 1);
        p.body->addLayout(row);
        add(p);
    }
    // 12. Close shots.
    {
        PageParts p = pageFrame(
            strip, QStringLiteral("📸"), accent(11), t.presentationBurstTitleText(), t.presentationBurstText());
        QFrame *box = card(strip);
        auto *col = new QVBoxLayout(box);
        col->setContentsMargins(12, 10, 12, 10);
        col->addWidget(textLabel(box, t.presentationBurstSampleText(), 14, Qt::white, QFont::DemiBold));
        auto *tiles = new QHBoxLayout;
        for (const char *time : {"18:30:00", "18:30:01", "18:30:02", "18:30:03"}) {
            // Compares the characters, not the pointers. The second shot is the kept one: it gets
            // green and a solid border, the others a dim grey with a faint one.
            const bool kept = QLatin1String(time) == QLatin1String("18:30:01");
            auto *tile = new QFrame(box);
            tile->setObjectName(QStringLiteral("shot"));
            tile->setFixedHeight(56);
            const QColor colour = kept ? kGreen : kDim;
            tile->setStyleSheet(
                QStringLiteral("QFrame#shot { background: %1; border: 1px solid %2; border-radius: 6px; }")
                    .arg(colourCss(tinted(colour, kept ? 50 : 25)), colourCss(tinted(colour, kept ? 255 : 60))));
            auto *tileCol = new QVBoxLayout(tile);
            tileCol->setContentsMargins(2, 2, 2, 2);
            tileCol->setSpacing(0);
            QLabel *icon = textLabel(tile, QStringLiteral("🖼"), 18, colour);
            icon->setAlignment(Qt::AlignCenter);
            tileCol->addWidget(icon);
            QLabel *at = textLabel(tile, QString::fromLatin1(time), 11, colour);
            at->setAlignment(Qt::AlignCenter);
            tileCol->addWidget(at);
            // Equal stretch gives the four shots the same share of the width.
            tiles->addWidget(tile, 1);
        }
        col->addLayout(tiles);
        p.body->addWidget(box);
        auto *row = new QHBoxLayout;
        row->addWidget(textLabel(strip, QStringLiteral("🗑"), 16, kDim), 0, Qt::AlignTop);
        row->addWidget(textLabel(strip, t.presentationBurstDeleteText(), 14, kBody), 1);
        p.body->addLayout(row);
        add(p);
    }
    // 13. The map; the geotagging card is titled with the command it describes.
    {
        PageParts p
            = pageFrame(strip, QStringLiteral("🗺"), accent(12), t.presentationMapTitleText(), t.redPinsLegendText());
        p.body->addWidget(new TourMapPanel(strip));
        // Red instead of the page's accent, to match the red pins on the map that the card
        // explains.
        p.body->addWidget(
            tipCard(strip, QStringLiteral("📍"), kRed, t.redPinFileAtRiskText(), {{t.fileOnOneDeviceOnlyText()}}));
        p.body->addWidget(
            tipCard(strip, QStringLiteral("🕘"), accent(12), t.assignLocationText(), {{t.assignLocationHintText()}}));
        add(p);
    }
}

// The faded colour for the disabled state has to be in the sheet, since the plain white rule would
// otherwise apply there too. It shows on the arrows at the first and last page.
QToolButton *footerButton(QWidget *parent, const QString &glyph)
{
    auto *button = new QToolButton(parent);
    button->setText(glyph);
    button->setAutoRaise(true);
    button->setFont(pixelFont(parent, 24));
    button->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; padding: 2px 8px; }"
                                         "QToolButton:disabled { color: %1; }")
                              .arg(colourCss(tinted(Qt::white, 60))));
    return button;
}

} // namespace

// The dot animates its own activeness, from 0 when idle to 1 when current. Its size hint depends
// on that value and the policy is Fixed, so the neighbouring dots move aside as the pill grows.
TourDot::TourDot(QWidget *parent)
    : QAbstractButton(parent)
    , m_animation(new QPropertyAnimation(this, "activeness", this))
{
    m_animation->setDuration(250);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TourDot::setActiveness(qreal value)
{
    m_activeness = value;
    // The size hint changes with the value, so the layout has to be told; the repaint alone would
    // draw the wider pill in the old space.
    updateGeometry();
    update();
}

void TourDot::setCurrent(bool current)
{
    // syncFooter calls this for all dots, even when only the pause state changed, so a dot that is
    // settled in the wanted state returns at once. All three tests are needed: a dot still moving,
    // or left at another value, has to run to its end.
    if (current == m_current && m_animation->state() != QAbstractAnimation::Running
        && m_activeness == (current ? 1 : 0))
        return;
    m_current = current;
    m_animation->stop();
    // Starts from the present value, so a change halfway does not jump: a dot at 0.6 that loses
    // its page shrinks from 0.6 to 0.
    m_animation->setStartValue(m_activeness);
    m_animation->setEndValue(current ? 1.0 : 0.0);
    m_animation->start();
}

qreal TourDot::pillWidth() const
{
    // Runs from 6 when idle, which makes a circle, through 12 halfway to 18 when current.
    return 6 + 12 * m_activeness;
}

QSize TourDot::sizeHint() const
{
    // The pill with 4 on either side; a taller box keeps the dot easy to hit.
    return {int(std::ceil(pillWidth())) + 8, 14};
}

void TourDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal a = m_activeness;
    // Blends each channel separately with the same factor as the width, so colour and size change
    // together. At 0 it gives the idle colour, at 1 the shown one.
    const QColor colour = QColor::fromRgbF(kDotIdle.redF() + (kDotShown.redF() - kDotIdle.redF()) * a,
        kDotIdle.greenF() + (kDotShown.greenF() - kDotIdle.greenF()) * a,
        kDotIdle.blueF() + (kDotShown.blueF() - kDotIdle.blueF()) * a);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(4, (height() - 6) / 2.0, pillWidth(), 6), 3, 3);
}

// The parts are built before the texts, because buildTexts writes into the hints and lays the
// pages out in the pager. The footer sync needs the buttons and dots, and the timer starts last,
// on a finished tour.
FeatureTour::FeatureTour(std::function<void()> onClose, QWidget *parent)
    : QWidget(parent)
    , m_onClose(std::move(onClose))
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kGround);
    setPalette(pal);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 16, 24, 12);
    col->setSpacing(8);

    auto *header = new QHBoxLayout;
    auto *hints = new QVBoxLayout;
    hints->setSpacing(2);
    m_reviewHint = textLabel(this, QString(), 13, kHint);
    m_pauseHint = textLabel(this, QString(), 13, kHint);
    hints->addWidget(m_reviewHint);
    hints->addWidget(m_pauseHint);
    header->addLayout(hints, 1);
    // Without a close action no close button is made, so code that uses m_close has to check it
    // first.
    if (m_onClose) {
        m_close = footerButton(this, QStringLiteral("✕"));
        m_close->setFont(pixelFont(this, 18));
        connect(m_close, &QToolButton::clicked, this, [this] {
            // The host may drop the tour from inside its close action.
            auto onClose = m_onClose;
            onClose();
        });
        header->addWidget(m_close, 0, Qt::AlignTop);
    }
    col->addLayout(header);

    m_pager = new QScrollArea(this);
    m_pager->setFrameShape(QFrame::NoFrame);
    m_pager->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pager->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // layOutPages sizes the strip itself, to many times the view's width. A resizable scroll area
    // would squeeze it back to a single view.
    m_pager->setWidgetResizable(false);
    m_strip = new QWidget;
    m_strip->setAttribute(Qt::WA_TranslucentBackground);
    m_pager->setWidget(m_strip);
    m_pager->viewport()->setAutoFillBackground(false);
    // The viewport, not the tour, receives the resizes and wheel turns that matter to the pager;
    // eventFilter handles both.
    m_pager->viewport()->installEventFilter(this);
    col->addWidget(m_pager, 1);
    // User scrolling arrives here. Writes made by applyPositionToPager are skipped, because the
    // bar holds whole pixels and reading them back would disturb the position: 0.3 of a width of
    // 1001 is written as 300 and would return as 0.2997.
    connect(m_pager->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_applying)
            return;
        const int width = m_pager->viewport()->width();
        if (width > 0)
            followPosition(qreal(value) / width);
    });
    // A drag or a touch swipe moves the strip and comes to rest on a page.
    QScroller::grabGesture(m_pager->viewport(), QScroller::LeftMouseButtonGesture);
    QScroller *scroller = QScroller::scroller(m_pager->viewport());
    QScrollerProperties props = scroller->scrollerProperties();
    // Stops the strip from being pulled past its first or last page.
    props.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy, QScrollerProperties::OvershootAlwaysOff);
    props.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy, QScrollerProperties::OvershootAlwaysOff);
    scroller->setScrollerProperties(props);
    // A press already stops a running page turn; otherwise the animation would keep writing the
    // position while the finger moves the strip. The automatic timer is not touched here.
    connect(scroller, &QScroller::stateChanged, this, [this](QScroller::State state) {
        if (state == QScroller::Pressed || state == QScroller::Dragging)
            m_animation->stop();
    });

    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    m_back = footerButton(this, QStringLiteral("‹"));
    // No check for the first page is needed here, since goToPage ignores a target outside the
    // range.
    connect(m_back, &QToolButton::clicked, this, [this] { goToPage(m_currentPage - 1); });
    footer->addWidget(m_back);
    auto *dots = new QHBoxLayout;
    dots->setSpacing(0);
    for (int i = 0; i < kPageCount; ++i) {
        auto *dot = new TourDot(this);
        // The index is captured by value; a reference would see the loop's variable after it has
        // ended.
        connect(dot, &TourDot::clicked, this, [this, i] { goToPage(i); });
        m_dots.append(dot);
        dots->addWidget(dot, 0, Qt::AlignVCenter);
    }
    footer->addLayout(dots);
    m_playPause = footerButton(this, QString());
    m_playPause->setFont(pixelFont(this, 18));
    connect(m_playPause, &QToolButton::clicked, this, &FeatureTour::togglePaused);
    footer->addWidget(m_playPause);
    m_next = footerButton(this, QStringLiteral("›"));
    connect(m_next, &QToolButton::clicked, this, [this] { goToPage(m_currentPage + 1); });
    footer->addWidget(m_next);
    footer->addStretch(1);
    col->addLayout(footer);

    m_animation = new QPropertyAnimation(this, "pagePosition", this);
    m_animation->setEasingCurve(pageCurve());

    buildTexts();
    for (TourDot *dot : m_dots)
        dot->setActiveness(0);
    // The order lets the tour open with its first dot already wide. setCurrent starts a run from
    // 0, the next line sets the value to 1, and syncFooter then finds the dot still running and
    // restarts it from 1 to 1. Without that last step the first run would pull the dot back and
    // let it grow.
    m_dots.first()->setCurrent(true);
    m_dots.first()->setActiveness(1);
    syncFooter();
    restartAutoAdvance();
}

// The timer's callback and the animation both work on this object, so they are stopped before its
// members go.
FeatureTour::~FeatureTour()
{
    m_autoAdvance.stop();
    m_animation->stop();
    // The gesture's recognizer is registered per grab and lives until it is ungrabbed.
    QScroller::ungrabGesture(m_pager->viewport());
}

// Slow at both ends and fastest in the middle; the curve is symmetrical, so half the time is half
// the way. A spline segment starts at 0, 0 implicitly and the last one has to end at 1, 1.
QEasingCurve FeatureTour::pageCurve()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

QAbstractButton *FeatureTour::backButton() const
{
    return m_back;
}
QAbstractButton *FeatureTour::nextButton() const
{
    return m_next;
}
QAbstractButton *FeatureTour::playPauseButton() const
{
    return m_playPause;
}
QAbstractButton *FeatureTour::closeButton() const
{
    return m_close;
}

// A page without the named label gives an empty string, so the index in the list stays the page
// index.
QStringList FeatureTour::headlines() const
{
    QStringList out;
    for (QWidget *page : m_pages) {
        const auto *label = page->findChild<QLabel *>(QStringLiteral("headline"));
        out << (label ? label->text() : QString());
    }
    return out;
}

// Runs at construction and again at a language change. The texts are fixed in the labels when a
// page is built, so the pages are replaced instead of updated. m_position is left alone, and the
// final layout brings the same page back into view.
void FeatureTour::buildTexts()
{
    const AppLocalizations &t = AppLocalizations::of(this);
    m_reviewHint->setText(QStringLiteral("\u2139  ") + t.guideReviewHintText());
    m_pauseHint->setText(QStringLiteral("☝  ") + t.guidePauseHintText());
    if (m_close)
        m_close->setToolTip(t.closeText());
    qDeleteAll(m_pages);
    // buildPages appends, so the deleted pointers must be gone before it runs.
    m_pages.clear();
    buildPages(m_strip, t, m_pages);
    // Children added to a parent that is already visible stay hidden until shown, which is the
    // case when the language changes while the tour is open.
    for (QWidget *page : m_pages)
        page->show();
    layOutPages();
}

void FeatureTour::layOutPages()
{
    const QSize view = m_pager->viewport()->size();
    // Before the first real size there is nothing to place; the viewport's resize event calls this
    // again.
    if (view.isEmpty())
        return;
    m_strip->resize(view.width() * kPageCount, view.height());
    // Page i starts at i view widths: at a width of 800 the third page lies at x 1600, and 13
    // pages make a strip of 10400.
    for (int i = 0; i < m_pages.size(); ++i)
        m_pages[i]->setGeometry(i * view.width(), 0, view.width(), view.height());
    // The snap interval is one view width, so it has to be set again after a resize, or swipes
    // would come to rest between pages.
    QScroller::scroller(m_pager->viewport())->setSnapPositionsX(0, view.width());
    // The scroll value is in pixels and is stale after a width change. Page 2 moves from 1600 to
    // 1800 when the view grows from 800 to 900.
    applyPositionToPager();
}

// Writes the position to the scroll bar, rounded to a whole pixel. The flag is up only around
// setValue, which reports the change synchronously, so later user scrolling is heard again.
void FeatureTour::applyPositionToPager()
{
    const int width = m_pager->viewport()->width();
    if (width <= 0)
        return;
    m_applying = true;
    m_pager->horizontalScrollBar()->setValue(qRound(m_position * width));
    m_applying = false;
}

// Takes a position set by code, such as a step of the page animation. followPosition goes first
// because it clamps the value that the pager is then given.
void FeatureTour::setPagePosition(qreal position)
{
    followPosition(position);
    applyPositionToPager();
}

// The meeting point of animation, drag and swipe. The page changes halfway: 2.4 still counts as
// page 2, 2.5 as page 3. The signal is sent only on a change, and a long move may report pages it
// passes. m_currentPage therefore tells what is in view, not where a running turn is heading.
void FeatureTour::followPosition(qreal position)
{
    m_position = qBound<qreal>(0, position, kPageCount - 1);
    const int nearest = qBound(0, qRound(m_position), kPageCount - 1);
    if (nearest == m_currentPage)
        return;
    m_currentPage = nearest;
    syncFooter();
    emit currentPageChanged(nearest);
}

// Derives the whole footer from m_currentPage and m_paused, so both have to be updated before the
// call. At the first page the back arrow is off, at the last one the next arrow.
void FeatureTour::syncFooter()
{
    m_back->setEnabled(m_currentPage >= 1);
    m_next->setEnabled(m_currentPage <= kPageCount - 2);
    m_playPause->setText(m_paused ? QStringLiteral("▶") : QStringLiteral("⏸"));
    for (int i = 0; i < m_dots.size(); ++i)
        m_dots[i]->setCurrent(i == m_currentPage);
}

void FeatureTour::animateTo(int page, int ms)
{
    m_animation->stop();
    // Starts from where the strip is now, so a turn that interrupts another one continues smoothly
    // instead of jumping to a page edge.
    m_animation->setStartValue(m_position);
    m_animation->setEndValue(qreal(page));
    m_animation->setDuration(ms);
    m_animation->setEasingCurve(pageCurve());
    m_animation->start();
}

// For the arrows and dots. Restarting the timer gives the chosen page a full period before the
// next automatic turn; a target outside the range changes nothing, the timer included.
void FeatureTour::goToPage(int page)
{
    if (page < 0 || page >= kPageCount)
        return;
    animateTo(page, kGoToPageMs);
    restartAutoAdvance();
}

// Stops first, so the period counts from now. While paused the timer stays stopped, which lets the
// user turn pages without resuming the automatic run.
void FeatureTour::restartAutoAdvance()
{
    m_autoAdvance.stop();
    if (!m_paused)
        m_autoAdvance.startPeriodic(kAutoAdvanceMs, [this] { tick(); });
}

void FeatureTour::tick()
{
    // The remainder wraps the last page to the first: (12 + 1) % 13 is 0, and the strip slides
    // back across all the pages in between.
    animateTo((m_currentPage + 1) % kPageCount, kTickTurnMs);
}

// The footer is synced after the flip, because its glyph shows the new state. Pausing stops later
// turns but lets one in progress finish; resuming waits a full period first.
void FeatureTour::togglePaused()
{
    m_paused = !m_paused;
    syncFooter();
    if (m_paused)
        m_autoAdvance.stop();
    else
        restartAutoAdvance();
}

void FeatureTour::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        buildTexts();
    QWidget::changeEvent(event);
}

bool FeatureTour::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_pager->viewport()) {
        if (event->type() == QEvent::Resize) {
            layOutPages();
        } else if (event->type() == QEvent::Wheel) {
            // A sideways touchpad swipe turns one page; it leaves the 20 s period alone.
            const auto *wheel = static_cast<QWheelEvent *>(event);
            const QPoint delta = wheel->angleDelta();
            if (std::abs(delta.x()) > std::abs(delta.y())) {
                // Touchpads send many small deltas, so they are summed until they reach 120, the
                // usual value of one wheel notch. Three events of -40 make -120 and turn one page
                // forward; a positive sum turns back. Movement the other way cancels what was
                // collected.
                m_wheelAccumulated += delta.x();
                if (std::abs(m_wheelAccumulated) >= 120) {
                    const int step = m_wheelAccumulated > 0 ? -1 : 1;
                    m_wheelAccumulated = 0;
                    // Clamped, not wrapped: a swipe past the last page stays there, unlike the
                    // automatic turn.
                    const int target = qBound(0, m_currentPage + step, kPageCount - 1);
                    if (target != m_currentPage)
                        animateTo(target, kGoToPageMs);
                }
                // Sideways movement is consumed even when it turns no page, so the scroll area
                // does not also shift the strip by pixels. Vertical wheel events and resizes go on
                // to normal handling.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace corvanta
