/*
 * Small painted widgets for the home screen: an eliding label, a glyph icon, a tappable card, a
 * result row and a count badge. StatCard is built from the first two and passes its fields down to
 * them, while it paints its own ground and handles the mouse itself. Setters store a value and
 * then ask for a repaint, and also for a new layout where the wanted size can change. The painting
 * code works out lines, fonts and colours from the stored values each time.
 */
#include "shell/small_elements.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace corvanta {

namespace {

// Keeps the family and style of the widget's font and replaces just the size, in points, and the
// weight.
QFont fontOf(const QWidget *w, qreal pt, int weight)
{
    QFont f = w->font();
    f.setPointSizeF(pt);
    f.setWeight(QFont::Weight(weight));
    return f;
}

} // namespace

// The text colour is read from the palette once, here; a later palette change does not reach it,
// setColour() does.
ElidedLabel::ElidedLabel(QWidget *parent)
    : QWidget(parent)
    , m_colour(palette().color(QPalette::WindowText))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString &text)
{
    // An unchanged text costs neither a layout pass nor a repaint, so callers may set it again
    // freely.
    if (m_text == text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void ElidedLabel::setColour(const QColor &colour)
{
    m_colour = colour;
    update();
}

void ElidedLabel::setMaxLines(int lines)
{
    // At least one line is kept, so 0 or a negative number acts as 1 and the size hints never drop
    // to zero lines.
    m_maxLines = std::max(1, lines);
    updateGeometry();
    update();
}

// Breaks the text greedily at the current width. With two lines allowed and room for five equal
// characters, "aa bb cc" has spaces at 2 and 5; both prefixes fit, so cut is 5, the first line is
// "aa bb" and the rest is "cc". Line breaks in the text become spaces first, so they cannot add
// lines beyond the maximum.
QStringList ElidedLabel::shownLines() const
{
    const QFontMetrics fm(font());
    QString rest = m_text;
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList lines;
    // Whole words per line while more lines are allowed; the last line takes the rest.
    while (int(lines.size()) < m_maxLines - 1 && fm.horizontalAdvance(rest) > width()) {
        qsizetype cut = -1;
        for (qsizetype space = rest.indexOf(QLatin1Char(' ')); space > 0;
             space = rest.indexOf(QLatin1Char(' '), space + 1)) {
            if (fm.horizontalAdvance(rest.left(space)) > width())
                break;
            cut = space;
        }
        // The first word alone is too wide, or there is no space to break at: stop wrapping and
        // let the elision below shorten what is left.
        if (cut <= 0)
            break;
        // The space at the cut belongs to neither line, hence the + 1.
        lines << rest.left(cut);
        rest = rest.mid(cut + 1);
    }
    lines << fm.elidedText(rest, Qt::ElideRight, width());
    return lines;
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm(font());
    // Asks for the width of the unwrapped text, but for the height of all allowed lines, so the
    // height stays the same whether or not the text wraps.
    return {fm.horizontalAdvance(m_text), fm.height() * m_maxLines};
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A minimum width of 0 lets a layout squeeze the label below its text; without it the elision
    // would hardly come into play.
    return {0, QFontMetrics(font()).height() * m_maxLines};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(m_colour);
    // Plain text only: names from disks and phones are never read as markup.
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownLines().join(QLatin1Char('\n')));
}

IconLabel::IconLabel(HomeIcon icon, const QColor &colour, int px, QWidget *parent)
    : QLabel(parent)
    , m_icon(icon)
    , m_colour(colour)
    , m_px(px)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    QFont f = font();
    f.setPixelSize(px);
    setFont(f);
    // The box is 4 pixels larger than the glyph size, so a 20 pixel icon takes 24 by 24. It is set
    // once, and changing the icon later does not move its neighbours.
    setFixedSize(px + 4, px + 4);
    setIcon(icon, colour);
}

void IconLabel::setIcon(HomeIcon icon, const QColor &colour)
{
    m_icon = icon;
    m_colour = colour;
    setText(iconGlyph(icon));
    // QLabel draws plain text in the palette's WindowText colour, so the glyph is coloured through
    // the palette.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour);
    setPalette(pal);
}

StatCard::StatCard(HomeIcon icon, const QColor &iconColour, const QString &title, const QString &subtitle,
    std::function<void()> onTap, QWidget *parent)
    : QWidget(parent)
    , m_icon(new IconLabel(icon, iconColour, 20, this))
    , m_title(new ElidedLabel(this))
    , m_subtitle(new ElidedLabel(this))
{
    // Makes Qt repaint the card when the pointer enters or leaves, which the underMouse()
    // highlight in paintEvent() relies on.
    setAttribute(Qt::WA_Hover);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);
    row->addWidget(m_icon);
    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    m_title->setFont(fontOf(this, 12, QFont::DemiBold));
    // Three cards share a narrow pane: a count must wrap, not lose its digits.
    m_title->setMaxLines(2);
    m_title->setColour(Qt::white);
    m_subtitle->setFont(fontOf(this, 11, QFont::Normal));
    // White at 54 percent: 0.54 * 255 is 137.7, cut to an alpha of 137.
    m_subtitle->setColour(QColor(255, 255, 255, int(0.54 * 255)));
    col->addWidget(m_title);
    col->addWidget(m_subtitle);
    row->addLayout(col, 1);
    setFields(icon, iconColour, title, subtitle, std::move(onTap));
}

void StatCard::setFields(
    HomeIcon icon, const QColor &iconColour, const QString &title, const QString &subtitle, std::function<void()> onTap)
{
    m_icon->setIcon(icon, iconColour);
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    m_onTap = std::move(onTap);
    setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A card that loses its action in mid-press forgets the press, so an action set before the
    // release is not run by it.
    if (!m_onTap)
        m_pressed = false;
    update();
}

QString StatCard::title() const
{
    return m_title->text();
}
QString StatCard::subtitle() const
{
    return m_subtitle->text();
}
const QColor &StatCard::iconColour() const
{
    return m_icon->colour();
}

void StatCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(shape, homeColours::cardGround());
    // Touch feedback stays inside the card's rounded shape, and only for a card
    // that reacts.
    if (m_onTap && (m_pressed || underMouse()))
        p.fillPath(shape, QColor(255, 255, 255, m_pressed ? 40 : 16));
}

// The press just arms the card; the action waits for the release, so the user can still drag away
// to cancel.
void StatCard::mousePressEvent(QMouseEvent *event)
{
    if (m_onTap && event->button() == Qt::LeftButton) {
        m_pressed = true;
        update();
    }
    QWidget::mousePressEvent(event);
}

void StatCard::mouseReleaseEvent(QMouseEvent *event)
{
    // The pressed state is cleared before the action runs, whatever the outcome. Letting go
    // outside the card leaves it without a tap.
    const bool wasPressed = m_pressed;
    m_pressed = false;
    update();
    if (wasPressed && m_onTap && rect().contains(event->position().toPoint())) {
        // The action may rebuild the dashboard; run a copy.
        auto action = m_onTap;
        action();
    }
    QWidget::mouseReleaseEvent(event);
}

VerifyResultRow::VerifyResultRow(HomeIcon icon, const QColor &iconColour, const QString &text, QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    row->addWidget(new IconLabel(icon, iconColour, 18, this));
    auto *label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    // Unlike ElidedLabel this wraps onto as many lines as it needs, so a long result is shown in
    // full.
    label->setWordWrap(true);
    label->setFont(fontOf(this, 13, QFont::Normal));
    row->addWidget(label, 1);
}

CountBadge::CountBadge(qint64 count, const QColor &colour, QWidget *parent)
    : QWidget(parent)
    , m_count(count)
    , m_colour(colour)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (count == 0)
        setFixedSize(0, 0);
}

QString CountBadge::text() const
{
    return m_count == 0 ? QString() : QString::number(m_count);
}

// Shared by sizeHint() and paintEvent(): the width must be measured in the same font the number is
// drawn in.
QFont CountBadge::badgeFont() const
{
    return fontOf(this, 13, QFont::Bold);
}

QSize CountBadge::sizeHint() const
{
    if (m_count == 0)
        return {0, 0};
    const QFontMetrics fm(badgeFont());
    // Room for 5 pixels on each side of the number and 1 above and below.
    return {fm.horizontalAdvance(text()) + 10, fm.height() + 2};
}

void CountBadge::paintEvent(QPaintEvent *)
{
    if (m_count == 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_colour;
    fill.setAlpha(30);
    QColor outline = m_colour;
    outline.setAlpha(100);
    // Moves the outline in by half a pixel so that the 1 pixel pen covers whole pixels. In a badge
    // 30 wide the box runs from 0.5 to 29.5 and the line stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(outline, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 8, 8);
    p.setFont(badgeFont());
    p.setPen(m_colour);
    p.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace corvanta
