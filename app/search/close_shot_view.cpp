// The close-shot tab of the duplicates review: tiles painted four a row, each
// thumbnail asked for once per dialog when its tile first comes into view.
#include <QBuffer>
#include <QHelpEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>
#include <QVariantAnimation>

#include "search/duplicate_review_text.h"
#include "search/duplicates_review_widgets.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr qreal kTileAspect = 0.78; // width / height
// Height of the text strip at the tile's foot; the picture gets what is left above it.
constexpr int kLowerHeight = 70;
constexpr int kMarkButton = 26;
constexpr int kMarkAnimationMs = 120;

QFont sized(const QFont &base, int px, bool bold = false)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// Sets the scaled size before reading, so the picture comes out just large enough to cover `size`:
// 800 by 400 into 200 by 200 is read as 400 by 200. If the reader cannot tell the size beforehand,
// the picture is read unscaled.
QImage decodeCovering(QImageReader &reader, const QSize &size)
{
    const QSize full = reader.size();
    if (full.isValid() && !full.isEmpty())
        reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatioByExpanding));
    return reader.read();
}

QString folderShown(const QString &folder)
{
    const QString last = lastPathComponent(folder);
    return last.isEmpty() ? folder : last;
}

// Blends each channel, alpha included: t = 0 gives a, 1 gives b. t must stay within 0 to 1 to keep
// the channels valid.
QColor mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
        a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

} // namespace

CloseShotGridView::CloseShotGridView(std::shared_ptr<DuplicatesReviewScreen> screen, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_screen(std::move(screen))
{
    setObjectName(QStringLiteral("closeShotGrid"));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // imageFor gives its costs in the same unit, so the limit is 48 MiB of decoded pixels.
    m_images.setMaxCost(48 * 1024); // KiB
    connect(m_screen.get(), &DuplicatesReviewScreen::closeShotThumbnailArrived, this,
        [this](const QString &) { viewport()->update(); });
    connect(m_screen.get(), &DuplicatesReviewScreen::changed, this, [this](const ReviewChange &change) {
        if (change.kind == ReviewChange::Kind::Lists) {
            // Animations are keyed by index, and after a list change an index may stand for
            // another photo. The image cache and m_failed are keyed by path and can stay.
            qDeleteAll(m_animations);
            m_animations.clear();
            updateScrollBar();
            viewport()->update();
        } else if (change.kind == ReviewChange::Kind::Mark) {
            const int index = change.index;
            const bool marked = m_screen->markedCloseShots().contains(index);
            // A reference into the container: a missing index gets a null entry, and the
            // assignment below stores the new animation there.
            QVariantAnimation *&animation = m_animations[index];
            // A mark toggled halfway turns back from where it is: at 0.4 it runs from 0.4 to 0
            // without a jump. With no earlier animation it starts from the opposite end.
            const qreal from = animation ? animation->currentValue().toReal() : (marked ? 0.0 : 1.0);
            delete animation;
            animation = new QVariantAnimation(this);
            animation->setDuration(kMarkAnimationMs);
            animation->setStartValue(from);
            animation->setEndValue(marked ? 1.0 : 0.0);
            // The rectangle is worked out at each tick, so the repaint follows a tile that is
            // scrolled meanwhile.
            connect(animation, &QVariantAnimation::valueChanged, this,
                [this, index] { viewport()->update(tileRect(index).adjusted(-2, -2, 2, 2)); });
            animation->start();
        }
    });
    updateScrollBar();
}

QSize CloseShotGridView::tileSize() const
{
    // The lower bound keeps the width positive when margins and gaps use up the viewport. Height
    // follows from width: 100 gives 128.
    const int width = qMax(40, (viewport()->width() - 2 * kMargin - (kColumns - 1) * kGap) / kColumns);
    return QSize(width, int(width / kTileAspect));
}

// Gives viewport coordinates, with the scroll offset already taken off, so painting and hit tests
// can share it. indexAt does the reverse and must keep the same margin and gap arithmetic.
QRect CloseShotGridView::tileRect(int index) const
{
    const QSize size = tileSize();
    const int column = index % kColumns;
    const int row = index / kColumns;
    return QRect(kMargin + column * (size.width() + kGap),
        kMargin + row * (size.height() + kGap) - verticalScrollBar()->value(), size.width(), size.height());
}

QRect CloseShotGridView::markButtonRect(int index) const
{
    const QRect tile = tileRect(index);
    // QRect::right() is the last pixel inside, hence the + 1: in a tile 100 wide starting at 0,
    // the button covers 69 to 94 and leaves 5 pixels free.
    return QRect(tile.right() - 5 - kMarkButton + 1, tile.top() + 5, kMarkButton, kMarkButton);
}

void CloseShotGridView::updateScrollBar()
{
    const int count = int(m_screen->closeShots().size());
    // Rounds up so that a partly filled row counts: at four columns, 9 photos need 3 rows.
    const int rows = (count + kColumns - 1) / kColumns;
    const int total = rows == 0 ? 0 : 2 * kMargin + rows * tileSize().height() + (rows - 1) * kGap;
    // Content shorter than the viewport gives the range 0 to 0, not a negative maximum.
    verticalScrollBar()->setRange(0, qMax(0, total - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(tileSize().height() / 4);
}

int CloseShotGridView::indexAt(const QPoint &point) const
{
    const QSize size = tileSize();
    const int y = point.y() + verticalScrollBar()->value() - kMargin;
    const int x = point.x() - kMargin;
    // Tested before dividing, since integer division rounds toward zero and would put a point in
    // the left or top margin into the first column or row.
    if (x < 0 || y < 0)
        return -1;
    const int column = x / (size.width() + kGap);
    const int row = y / (size.height() + kGap);
    // A remainder past the tile's size lies in a gap. With tiles 100 wide and a gap of 10, x = 215
    // gives column 1 and remainder 105, so no tile is hit.
    if (column >= kColumns || x % (size.width() + kGap) >= size.width() || y % (size.height() + kGap) >= size.height())
        return -1;
    const int index = row * kColumns + column;
    // The last row may have empty places, which count as no tile.
    return index < m_screen->closeShots().size() ? index : -1;
}

// paintEvent reads these by position: name, folder, info line. The index must be valid.
QStringList CloseShotGridView::tileTexts(int index) const
{
    const CloseShotPhoto &photo = m_screen->closeShots().at(index);
    return {photo.name, folderShown(photo.folder), closeShotInfoLine(photo.size, photo.capturedAt)};
}

QString CloseShotGridView::folderTooltip(int index) const
{
    return m_screen->closeShots().at(index).folder;
}

qreal CloseShotGridView::markLevel(int index) const
{
    // A finished animation stays in the container but no longer counts; the screen's set of marks
    // then decides.
    if (const QVariantAnimation *animation = m_animations.value(index))
        if (animation->state() == QAbstractAnimation::Running)
            return animation->currentValue().toReal();
    return m_screen->markedCloseShots().contains(index) ? 1.0 : 0.0;
}

// Tries the decoded cache, then the known failures, then the screen's thumbnail slot. A null image
// with `pending` set means still waiting; without it, there is nothing to show.
QImage CloseShotGridView::imageFor(const CloseShotPhoto &photo, const QSize &size, bool *pending)
{
    *pending = false;
    // The width is part of the key, so a resized tile gets a picture decoded for its new size.
    // Height needs no place in it, as it follows from the width.
    const QString key = photo.path + QLatin1Char('\n') + QString::number(size.width());
    if (const QImage *cached = m_images.object(key))
        return *cached;
    if (m_failed.contains(key))
        return {};
    const CloseShotThumbnail &slot = m_screen->closeShotThumbnail(photo);
    if (slot.pending) {
        *pending = true;
        return {};
    }
    QImage image;
    if (slot.bytes) {
        // QBuffer needs a non-const array that outlives the reader; this copy shares its data with
        // the slot.
        QByteArray bytes = *slot.bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        image = decodeCovering(reader, size);
    }
    // Only the thumbnailer's picture: the user's file is never decoded in this process.
    if (image.isNull()) {
        // Remembered so that repaints do not try the same bytes again. Absent bytes count as a
        // failure too.
        m_failed.insert(key);
        return {};
    }
    // The cache owns the new object and may delete it on any insert, so the local image is
    // returned, not the pointer. A 200 by 200 picture at 4 bytes a pixel costs 156; the minimum of
    // 1 makes tiny ones count.
    m_images.insert(key, new QImage(image), int(qMax<qsizetype>(1, image.sizeInBytes() / 1024)));
    return image;
}

void CloseShotGridView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    const QList<CloseShotPhoto> &shots = m_screen->closeShots();
    const QFont base = font();
    if (shots.isEmpty()) {
        const QRect area = viewport()->rect();
        const QRect icon(area.center().x() - 32, area.center().y() - 56, 64, 64);
        p.setPen(QPen(QColor(0x4c, 0xaf, 0x50), 4));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(icon);
        p.drawPolyline(QPolygon(
            {icon.topLeft() + QPoint(18, 34), icon.topLeft() + QPoint(28, 44), icon.topLeft() + QPoint(47, 22)}));
        p.setPen(QColor(0xe6, 0xe6, 0xe6));
        p.setFont(sized(base, 14));
        p.drawText(QRect(area.left(), icon.bottom() + 16, area.width(), 24), Qt::AlignHCenter | Qt::AlignTop,
            currentTexts().noBurstPairsText());
        return;
    }
    const QSize size = tileSize();
    // Rounds down, so a row partly scrolled off at the top is still painted.
    const int firstRow = qMax(0, (verticalScrollBar()->value() - kMargin) / (size.height() + kGap));
    for (int index = firstRow * kColumns; index < shots.size(); ++index) {
        const QRect tile = tileRect(index);
        // Tiles run downwards by index, so the first one below the viewport ends the loop; later
        // photos are not asked for.
        if (tile.top() > viewport()->height())
            break;
        const CloseShotPhoto &photo = shots.at(index);
        // 0 is unmarked, 1 marked; face, edge, pen width and veil all follow this value, so they
        // move together.
        const qreal level = markLevel(index);
        const QColor red(0xe5, 0x39, 0x35);
        QColor tint = red;
        tint.setAlpha(50);
        const QColor face = mix(QColor(0x26, 0x26, 0x2a), tint, level);
        const QColor edge = mix(QColor(255, 255, 255, 40), red, level);
        QPainterPath frame;
        frame.addRoundedRect(QRectF(tile).adjusted(1, 1, -1, -1), 10, 10);
        p.setPen(QPen(edge, 1 + level));
        p.setBrush(face);
        p.drawPath(frame);

        const QRect upper(tile.left() + 2, tile.top() + 2, tile.width() - 4, tile.height() - kLowerHeight - 2);
        bool pending = false;
        const QImage image = imageFor(photo, upper.size(), &pending);
        p.save();
        QPainterPath clip;
        clip.addRoundedRect(QRectF(upper), 8, 8);
        p.setClipPath(clip);
        if (!image.isNull()) {
            // Crops the centre to fill the area. An image of 400 by 200 in an area of 100 by 100
            // scales to 200 by 100, f is 2, and the source is the 200 by 200 square starting at x
            // = 100.
            const QSize scaled = image.size().scaled(upper.size(), Qt::KeepAspectRatioByExpanding);
            const qreal f = qreal(image.width()) / scaled.width();
            p.drawImage(QRectF(upper), image,
                QRectF((scaled.width() - upper.width()) / 2.0 * f, (scaled.height() - upper.height()) / 2.0 * f,
                    upper.width() * f, upper.height() * f));
        } else {
            p.fillRect(upper, QColor(0x1a, 0x1a, 0x1e));
            if (pending) {
                p.setPen(QPen(QColor(0xb0, 0xb0, 0xb0), 2));
                // Qt counts arc angles in sixteenths of a degree, so this is three quarters of a
                // circle.
                p.drawArc(QRect(upper.center() - QPoint(8, 8), QSize(16, 16)), 0, 270 * 16);
            } else {
                m_icons.of(*this, QStyle::SP_MessageBoxWarning)
                    .paint(&p, QRect(upper.center() - QPoint(16, 16), QSize(32, 32)));
            }
        }
        // Drawn before restore() so that the rounded clip still applies; a full mark covers the
        // picture at a quarter opacity.
        if (level > 0) {
            QColor veil = red;
            veil.setAlphaF(0.25 * level);
            p.fillRect(upper, veil);
        }
        p.restore();

        const QRect button = markButtonRect(index);
        p.setPen(Qt::NoPen);
        // The button does not blend: colour and symbol switch together once the animation passes
        // the middle.
        p.setBrush(level > 0.5 ? red : QColor(0, 0, 0, 160));
        p.drawEllipse(button);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(Qt::NoBrush);
        if (level > 0.5)
            p.drawPolyline(QPolygon({button.topLeft() + QPoint(7, 13), button.topLeft() + QPoint(11, 17),
                button.topLeft() + QPoint(19, 9)}));
        else
            p.drawEllipse(button.adjusted(6, 6, -6, -6));

        const QStringList texts = tileTexts(index);
        const QRect lower(tile.left() + 8, upper.bottom() + 4, tile.width() - 16, kLowerHeight - 8);
        p.setPen(QColor(0xe6, 0xe6, 0xe6));
        p.setFont(sized(base, 12, true));
        const QFontMetrics bold = p.fontMetrics();
        const QRect nameRect(lower.left(), lower.top(), lower.width(), 2 * bold.height());
        // Two lines at most, the second cut with an ellipsis.
        QString name = texts.at(0);
        QString first = name;
        QString second;
        if (bold.horizontalAdvance(name) > nameRect.width()) {
            // Starts at 1 so that the first line takes at least one character even in a very
            // narrow tile. The break falls between characters, not words, and the rest goes to the
            // second line.
            int fit = 1;
            while (fit < name.size() && bold.horizontalAdvance(name.left(fit + 1)) <= nameRect.width())
                ++fit;
            first = name.left(fit);
            second = bold.elidedText(name.mid(fit), Qt::ElideRight, nameRect.width());
        }
        p.drawText(QRect(nameRect.left(), nameRect.top(), nameRect.width(), bold.height()), Qt::TextSingleLine, first);
        if (!second.isEmpty())
            p.drawText(QRect(nameRect.left(), nameRect.top() + bold.height(), nameRect.width(), bold.height()),
                Qt::TextSingleLine, second);
        p.setFont(sized(base, 11));
        p.setPen(QColor(0x8a, 0x8a, 0x90));
        const int lineHeight = p.fontMetrics().height();
        const QRect folderRect(lower.left() + 14, nameRect.bottom() + 1, lower.width() - 14, lineHeight);
        p.drawRect(QRect(lower.left(), folderRect.top() + 3, 9, lineHeight - 6));
        p.drawText(folderRect, Qt::TextSingleLine,
            p.fontMetrics().elidedText(texts.at(1), Qt::ElideRight, folderRect.width()));
        p.drawText(
            QRect(lower.left(), folderRect.bottom() + 1, lower.width(), lineHeight), Qt::TextSingleLine, texts.at(2));
    }
}

void CloseShotGridView::changeEvent(QEvent *event)
{
    // The icons come from the style, so they are dropped here and fetched anew at the next paint.
    if (event->type() == QEvent::StyleChange)
        m_icons.clear();
    QAbstractScrollArea::changeEvent(event);
}

void CloseShotGridView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Tile height depends on the viewport's width, so a new width changes the total height as
    // well.
    updateScrollBar();
}

void CloseShotGridView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint at = event->position().toPoint();
    const int index = indexAt(at);
    if (index < 0)
        return;
    // The button lies inside the tile, so it is tested first; otherwise a click on it would open
    // the photo.
    if (markButtonRect(index).contains(at)) {
        m_screen->toggleCloseShotMark(index);
        return;
    }
    const QString path = m_screen->closeShots().at(index).path;
    const DuplicatesFindings &findings = m_screen->findings();
    // openWithSystem may be unset, and then a click on the tile does nothing.
    if (!path.isEmpty() && findings.services.openWithSystem)
        findings.services.openWithSystem(path);
}

bool CloseShotGridView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int index = indexAt(help->pos());
        // The tip belongs to the lowest 35 pixels of the tile, half the text strip.
        if (index >= 0 && help->pos().y() > tileRect(index).bottom() - kLowerHeight / 2) {
            // Converted so that a folder name containing markup characters is shown literally, not
            // read as rich text.
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(folderTooltip(index)), viewport());
            return true;
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace corvanta
