/*
 * Draws the file tiles in a scrolling grid and turns clicks into the actions of file_actions.
 * sync() runs on each controller change and compares the pins, volume roots and thumbnail counter
 * with what it saw last, so it redoes only the work that a change calls for. refreshVisible() then
 * requests thumbnails and derives facts for the tiles in view, and both arrive later and trigger a
 * repaint. Layout, hit testing and painting all compute positions from the same column count, tile
 * size, margin and gap, so these formulas must change together.
 */
#include "shell/file_grid.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>

#include <cmath>

#include "core/detached.h"
#include "shell/display_pins.h"
#include "shell/file_kinds.h"
#include "shell/home_controller.h"
#include "shell/home_icons.h"
#include "shell/home_layout.h"
#include "shell/thumbnail_loader.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// Compares ids in order and ignores other fields, so a renamed file or new metadata does not count
// as a different list.
bool sameFiles(const QList<MapPin> &a, const QList<MapPin> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).id != b.at(i).id)
            return false;
    }
    return true;
}

void drawGlyph(QPainter &p, const QRect &rect, HomeIcon icon, int px, const QColor &colour)
{
    QFont f = p.font();
    // The floor of 6 keeps the font size valid on very small tiles, where a fraction of the side
    // could round down to 0.
    f.setPixelSize(qMax(6, px));
    p.setFont(f);
    p.setPen(colour);
    p.drawText(rect, Qt::AlignCenter, iconGlyph(icon));
}

void drawLabel(QPainter &p, const QRect &rect, const QString &text, int px, bool bold, const QColor &colour,
    Qt::Alignment align = Qt::AlignCenter)
{
    QFont f = p.font();
    f.setPixelSize(qMax(6, px));
    f.setBold(bold);
    p.setFont(f);
    p.setPen(colour);
    p.drawText(rect, int(align), QFontMetrics(f).elidedText(text, Qt::ElideRight, rect.width()));
}

} // namespace

QVariant FileGridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_pins.size())
        return {};
    if (role == Qt::DisplayRole)
        return m_pins.at(index.row()).name;
    return {};
}

bool FileGridModel::replace(const QList<MapPin> &pins)
{
    // With the same files in the same order, the new data is taken without a reset and false is
    // returned. The views are still told, since names or other fields may have changed.
    if (sameFiles(pins, m_pins)) {
        m_pins = pins;
        if (!m_pins.isEmpty())
            emit dataChanged(index(0), index(int(m_pins.size()) - 1));
        return false;
    }
    beginResetModel();
    m_pins = pins;
    endResetModel();
    return true;
}

FileGridView::FileGridView(HomeController &home, ThumbnailLoader &loader, QWidget *parent)
    : QAbstractItemView(parent)
    , m_home(home)
    , m_loader(loader)
    , m_model(new FileGridModel(this))
{
    setObjectName(QStringLiteral("fileGrid"));
    setModel(m_model);
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    // An always visible scroll bar keeps the viewport width independent of the content height.
    // Otherwise its appearance could change the column count, and with it the height that made it
    // appear.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    viewport()->setAttribute(Qt::WA_StyledBackground, false);
    connect(&m_loader, &ThumbnailLoader::arrived, this, [this](const QUrl &url) {
        // The loader may serve other users too, so only a URL wanted by a tile in view causes a
        // repaint.
        if (m_wanted.contains(url))
            viewport()->update();
    });
    connect(
        verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) { rememberGridScroll(m_home, value); });
    attachFileGrid(m_home, this);
    // Fills the model and sets the scroll range. The saved position can only be applied after
    // that, because a scroll bar clamps its value to its range.
    sync();
    verticalScrollBar()->setValue(int(m_home.gridScroll().offset));
}

FileGridView::~FileGridView()
{
    // The grid registry and the loader were both given this view's pointer, so both are told to
    // drop it here.
    detachFileGrid(m_home, this);
    m_loader.forget(this);
}

void FileGridView::sync()
{
    HomeController &home = m_home;
    bool pinsReplaced = false;
    const QList<MapPin> &source = displayPinsSource(home);
    const std::optional<int> filter = home.search().mediaTypeFilter();
    // The same shared list under the same filter gives the same pins: nothing to redo,
    // which keeps redraws of unrelated fields cheap with 100,000 pins.
    const bool sameSource = m_haveSource && filter == m_filter && source.size() == m_source.size()
        && source.constData() == m_source.constData();
    if (!sameSource) {
        // Keeping this copy is what makes the address comparison valid. While it shares the
        // buffer, that memory cannot be reused for another list, and a writer of the original has
        // to detach to a new address.
        m_source = source;
        m_filter = filter;
        m_haveSource = true;
        const DisplayPins display = computeDisplayPins(home);
        if (m_model->replace(display.pins))
            ++m_resets;
        pinsReplaced = true;
        updateGeometries();
    }
    const VolumeRootMap &roots = home.volumes()._volumeRoots();
    // The paths shown for files depend on where the volumes are mounted, so changed roots make the
    // derived facts stale even when the pins are the same.
    if (roots != m_roots) {
        m_roots = roots;
        pinsReplaced = true;
    }
    if (pinsReplaced)
        forgetFacts();
    const qint64 counter = home.map().thumbRefreshCounter();
    // A new counter changes the thumbnail URLs, so the visible tiles must be requested again, but
    // their facts stay valid.
    const bool counterChanged = counter != m_counter;
    m_counter = counter;
    if (pinsReplaced || counterChanged)
        refreshVisible();
    // The selection and the counter show on the tiles.
    viewport()->update();
}

int FileGridView::columns() const
{
    return gridColumns(viewport()->width());
}

int FileGridView::tileSize() const
{
    const int cols = columns();
    // Rounds down and leaves the spare pixels at the right edge. The minimum of 1 covers a
    // viewport too narrow for its columns, since other methods divide by the tile size plus the
    // gap.
    return qMax(1, (viewport()->width() - 2 * kMargin - (cols - 1) * kGap) / cols);
}

std::optional<TileFacts> FileGridView::factsFor(const QString &fingerprint) const
{
    const auto it = m_facts.constFind(fingerprint);
    if (it == m_facts.cend())
        return std::nullopt;
    return *it;
}

// Gives the first and last pin index in view, both inclusive. An empty model gives {0, -1}, so
// loops running from first to last do nothing.
QPair<int, int> FileGridView::visibleRows() const
{
    const int count = int(m_model->pins().size());
    if (count == 0)
        return {0, -1};
    const int step = tileSize() + kGap;
    const int cols = columns();
    const int top = verticalOffset();
    const int firstRow = qMax(0, (top - kMargin) / step);
    const int lastRow = qMax(0, (top + viewport()->height() - kMargin) / step);
    // Whole rows are counted, including those partly in view. With 7 columns and rows 2 to 4 in
    // view, this gives pins 14 to 34; with only 30 pins, the end is cut to 29.
    return {qMin(count - 1, firstRow * cols), qMin(count - 1, (lastRow + 1) * cols - 1)};
}

QString FileGridView::tooltipHtml(int row) const
{
    if (row < 0 || row >= m_model->pins().size())
        return {};
    const MapPin &pin = m_model->pins().at(row);
    const std::optional<TileFacts> facts = factsFor(pin.id);
    // Until the facts have arrived, the tooltip is built from the pin alone, without the not-found
    // line.
    const QString text = facts ? facts->tooltip : tileTooltip(pin, false, currentTexts());
    // Escapes the text, so a file name containing markup characters is shown literally.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

qreal FileGridView::scrollOffset() const
{
    return verticalScrollBar()->value();
}

void FileGridView::scrollToOffset(qreal offset)
{
    // Brings the range up to date first, or a stale, shorter range would clamp the offset.
    updateGeometries();
    verticalScrollBar()->setValue(int(std::lround(offset)));
}

QRect FileGridView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    const int cols = columns();
    const int tile = tileSize();
    const int row = index.row() / cols;
    const int col = index.row() % cols;
    // The rectangle is in viewport coordinates, so a tile above the visible part has a negative
    // top. With 7 columns, pin 16 stands in row 2, column 2, counted from 0.
    return QRect(kMargin + col * (tile + kGap), kMargin + row * (tile + kGap) - verticalOffset(), tile, tile);
}

void FileGridView::scrollTo(const QModelIndex &index, ScrollHint)
{
    // Moves only as far as needed to bring the tile into view, plus the margin, and ignores the
    // hint.
    const QRect r = visualRect(index);
    if (r.top() < 0)
        verticalScrollBar()->setValue(verticalOffset() + r.top() - kMargin);
    else if (r.bottom() > viewport()->height())
        verticalScrollBar()->setValue(verticalOffset() + r.bottom() - viewport()->height() + kMargin);
}

QModelIndex FileGridView::indexAt(const QPoint &point) const
{
    const int tile = tileSize();
    const int step = tile + kGap;
    const int x = point.x() - kMargin;
    const int y = point.y() + verticalOffset() - kMargin;
    // The inverse of visualRect. A point in the margin or in a gap hits no tile: the remainder
    // within a step has to fall inside the tile part.
    if (x < 0 || y < 0 || x % step >= tile || y % step >= tile)
        return {};
    const int col = x / step;
    // Without this test, a point in the spare strip at the right could be taken for the first tile
    // of the next row.
    if (col >= columns())
        return {};
    const int row = (y / step) * columns() + col;
    return row < m_model->pins().size() ? m_model->index(row) : QModelIndex();
}

int FileGridView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

void FileGridView::updateGeometries()
{
    const int count = int(m_model->pins().size());
    const int cols = columns();
    const int tile = tileSize();
    // Rounds up, so a last row that is only partly filled still counts: 15 pins in 7 columns need
    // (15 + 6) / 7 = 3 rows.
    const int rows = (count + cols - 1) / cols;
    const int height = rows == 0 ? 0 : 2 * kMargin + rows * tile + (rows - 1) * kGap;
    verticalScrollBar()->setRange(0, qMax(0, height - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(qMax(1, (tile + kGap) / 4));
}

void FileGridView::scrollContentsBy(int dx, int dy)
{
    QAbstractItemView::scrollContentsBy(dx, dy);
    refreshVisible();
}

void FileGridView::resizeEvent(QResizeEvent *event)
{
    QAbstractItemView::resizeEvent(event);
    // A new width can change the columns and the tile size, so the range is recomputed before the
    // visible tiles are worked out.
    updateGeometries();
    refreshVisible();
}

void FileGridView::forgetFacts()
{
    m_facts.clear();
    m_deriving.clear();
    // Marks derivations still running as outdated; their results are recognised by the old number
    // and thrown away.
    ++m_factsGeneration;
}

void FileGridView::refreshVisible()
{
    const QList<MapPin> &pins = m_model->pins();
    const auto [first, last] = visibleRows();
    QSet<QString> inView;
    QSet<QUrl> wanted;
    for (int row = first; row <= last; ++row) {
        const MapPin &pin = pins.at(row);
        inView.insert(pin.id);
        if (!isDocOrAudioPin(pin)) {
            const QUrl url = pinThumbnailUrl(m_home, pin);
            wanted.insert(url);
            m_loader.fetch(this, url, kThumbPx);
        }
        // A derivation already under way is not started twice, even when the tile scrolls out and
        // back before it ends.
        if (m_facts.contains(pin.id) || m_deriving.contains(pin.id))
            continue;
        m_deriving.insert(pin.id);
        ++m_derived;
        const quint64 generation = m_factsGeneration;
        const QString id = pin.id;
        runDetached<TileFacts>(this, deriveTileFacts(m_home, pin), [this, generation, id](TileFacts facts) {
            // An outdated result must leave m_deriving alone: forgetFacts has emptied it already,
            // and the id may now stand for a newer derivation.
            if (generation != m_factsGeneration)
                return;
            // Removed before the visibility test, so that a tile whose result is dropped can be
            // derived again later.
            m_deriving.remove(id);
            // A tile that left the view meanwhile derives again when it comes back.
            const auto [from, to] = visibleRows();
            bool visible = false;
            // Looks the id up again instead of trusting the old row, as the view may have scrolled
            // during the wait.
            for (int r = from; r <= to && !visible; ++r)
                visible = m_model->pins().at(r).id == id;
            if (!visible)
                return;
            m_facts.insert(id, std::move(facts));
            viewport()->update();
        });
    }
    // Tiles out of view forget their facts and stop their loads.
    for (auto it = m_facts.begin(); it != m_facts.end();) {
        if (inView.contains(it.key()))
            ++it;
        else
            it = m_facts.erase(it);
    }
    // The arrival handler tests against this set, so it has to match the tiles now in view.
    m_wanted = wanted;
    m_loader.keepOnly(this, wanted);
}

void FileGridView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(viewport()->rect(), palette::screenGround());
    const QList<MapPin> &pins = m_model->pins();
    const auto [first, last] = visibleRows();
    for (int row = first; row <= last; ++row)
        paintTile(p, visualRect(m_model->index(row)), pins.at(row));
}

// Paints one tile from back to front, with its parts sized as fractions of the side so they scale
// with it. save() and restore() keep the rounded clip from affecting the next tile.
void FileGridView::paintTile(QPainter &p, const QRect &rect, const MapPin &pin)
{
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(rect, 4, 4);
    p.setClipPath(clip);
    p.fillRect(rect, QColor(0x26, 0x2a, 0x30));
    const bool video = isVideoPin(pin);
    const QString ext = fileExtension(pin.name).toUpper();
    const bool hasDot = pin.name.contains(QLatin1Char('.'));
    const int s = rect.width();
    const QColor dim(255, 255, 255, 150);
    if (isDocOrAudioPin(pin)) {
        drawGlyph(p, rect.adjusted(0, 0, 0, -s / 4), iconForFileName(pin.name), s / 3, dim);
        drawLabel(p, QRect(rect.left() + 4, rect.top() + s * 5 / 8, s - 8, s / 4), ext, s / 9, true, dim);
    } else {
        QImage image;
        const ThumbnailLoader::State state = m_loader.fetch(this, pinThumbnailUrl(m_home, pin), kThumbPx, &image);
        if (state == ThumbnailLoader::State::Ready) {
            // Fills the square and lets the clip cut the overhang. A 400 x 200 image on a 100 px
            // tile becomes 200 x 100, losing 50 px on either side.
            const QSize covered = image.size().scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
            QRect target(QPoint(0, 0), covered);
            target.moveCenter(rect.center());
            p.drawImage(target, image);
        } else if (state == ThumbnailLoader::State::Failed && pin.path.isEmpty() && pin.mobileName) {
            // Reached when the thumbnail failed and the pin has no path but does have a
            // mobileName, which is then shown as the label.
            const HomeIcon kind = video ? HomeIcon::Video : HomeIcon::Picture;
            drawGlyph(p, QRect(rect.left(), rect.top() + s / 8, s, s / 3), kind, s / 4, dim);
            drawGlyph(p, QRect(rect.left() + s / 2, rect.top() + s / 4, s / 3, s / 5), HomeIcon::PhoneLink, s / 9, dim);
            drawLabel(p, QRect(rect.left() + 4, rect.top() + s / 2, s - 8, s / 6),
                QStringLiteral("Ancora sul dispositivo"), s / 12, false, dim);
            drawLabel(
                p, QRect(rect.left() + 4, rect.top() + s * 2 / 3, s - 8, s / 6), *pin.mobileName, s / 12, false, dim);
        } else {
            // Used while loading and for other failures. The icon moves up only when the name has
            // a dot, to make room for the extension below it.
            drawGlyph(p, rect.adjusted(0, 0, 0, hasDot ? -s / 4 : 0), video ? HomeIcon::Video : HomeIcon::Picture,
                s / 3, dim);
            if (hasDot)
                drawLabel(p, QRect(rect.left() + 4, rect.top() + s * 5 / 8, s - 8, s / 4), ext, s / 9, true, dim);
        }
    }
    if (video) {
        drawLabel(p, QRect(rect.left() + 4, rect.bottom() - s / 4, s / 4, s / 4 - 4), QStringLiteral("\u25B6"), s / 8,
            false, Qt::white);
    }
    const std::optional<TileFacts> facts = factsFor(pin.id);
    if (facts && facts->notFoundBadge) {
        const QRect badge(rect.right() - s / 5 - 4, rect.top() + 4, s / 5, s / 5);
        p.setPen(Qt::NoPen);
        p.setBrush(palette::atRisk());
        p.drawEllipse(badge);
        drawGlyph(p, badge, HomeIcon::Warning, badge.width() / 2, Qt::white);
    }
    // Drawn last, so on a selected tile the check mark covers the not-found badge, which has the
    // same rectangle.
    if (m_home.selectedFileIds().contains(pin.id)) {
        p.fillRect(rect, QColor(33, 150, 243, 90));
        drawGlyph(
            p, QRect(rect.right() - s / 5 - 4, rect.top() + 4, s / 5, s / 5), HomeIcon::CheckCircle, s / 8, Qt::white);
    }
    p.restore();
}

void FileGridView::mousePressEvent(QMouseEvent *event)
{
    // A press outside the tiles gives an invalid index, whose row is -1.
    m_pressedRow = indexAt(event->position().toPoint()).row();
    event->accept();
}

void FileGridView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double click arrives here instead of in mousePressEvent. m_pressedRow
    // therefore stays -1, and the second release does not act on the file again.
    event->accept();
}

void FileGridView::mouseReleaseEvent(QMouseEvent *event)
{
    const int row = indexAt(event->position().toPoint()).row();
    // A click counts only when press and release hit the same tile, so dragging off a tile cancels
    // it.
    const bool same = row >= 0 && row == m_pressedRow;
    m_pressedRow = -1;
    event->accept();
    if (!same)
        return;
    // Copied, because the model may replace its list while the action is still running.
    const MapPin pin = m_model->pins().at(row);
    if (event->button() == Qt::LeftButton) {
        runDetached(onFileTileTap(m_home, pin));
    } else if (event->button() == Qt::RightButton) {
        const bool selected = m_home.selectedFileIds().contains(pin.id);
        runDetached(showFileContextMenu(m_home, pin, event->globalPosition().toPoint(), isVideoPin(pin), selected));
    }
}

bool FileGridView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        // The position is already relative to the viewport, which is what indexAt expects.
        auto *help = static_cast<QHelpEvent *>(event);
        const int row = indexAt(help->pos()).row();
        if (row >= 0)
            QToolTip::showText(help->globalPos(), tooltipHtml(row), viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractItemView::viewportEvent(event);
}

namespace {

// Set when the library loads, as the other panes are.
const bool registered = [] {
    // sync() is tied to the grid's lifetime: Qt drops the connection when the grid is destroyed.
    homePaneBuilders().fileGrid = [](HomeController &home, QWidget *parent) -> QWidget * {
        auto *grid = new FileGridView(home, thumbnailLoader(), parent);
        QObject::connect(&home, &HomeController::changed, grid, &FileGridView::sync);
        return grid;
    };
    return true;
}();

} // namespace

} // namespace corvanta
