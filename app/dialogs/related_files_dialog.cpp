/*
 * Shows the files related to the one in a details panel as a scrolling grid of thumbnails and
 * hands the chosen one back to the panel. showRelatedFiles opens the dialog on an hourglass while
 * the search runs; fillDialog then switches to the grid or to the empty note. The grid paints its
 * own cells, and painting, hit testing and scroll range all start from cellSize. Resizing and
 * scrolling call refreshVisible, which decides what is wanted, and pump has worker threads read
 * it. The image cache and the queue are touched on the grid's own thread.
 */
#include "dialogs/related_files_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHelpEvent>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "catalogue/catalogue_database.h"
#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "dialogs/file_details.h"
#include "dialogs/related_files.h"
#include "map/thumbnail_paths.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

const QSize kContentSize(640, 480);

// The cached thumbnail at the width shown; a null image when there is none.
QImage readThumbnail(const QString &path, int width)
{
    if (!QFileInfo(path).isFile())
        return {};
    QImageReader reader(path);
    const QSize full = reader.size();
    // Scales down while decoding, which spares holding the full picture; smaller ones are left as
    // they are. For a width of 200, a 1600 x 900 picture is read as 200 x 112. The minimum of 1
    // keeps a very flat picture from getting a height of 0.
    if (full.isValid() && full.width() > width && width > 0)
        reader.setScaledSize(QSize(width, qMax(1, full.height() * width / full.width())));
    return reader.read();
}

} // namespace

RelatedFilesGrid::RelatedFilesGrid(QList<MapPin> files, std::optional<QString> thumbnailsFolder, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_files(std::move(files))
    , m_folder(std::move(thumbnailsFolder))
{
    setObjectName(QStringLiteral("relatedGrid"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the viewport width fixed, so the cell size does not depend
    // on whether the content needs scrolling.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::NoFrame);
    viewport()->setCursor(Qt::PointingHandCursor);
    // Sets only the scroll range. Thumbnails are first asked for on a resize or scroll.
    updateGeometries();
}

// The watchers are children and are deleted by the base class after the grid's own members are
// gone. The callback in pump therefore holds a weak pointer to m_alive and stops once it has
// expired.
RelatedFilesGrid::~RelatedFilesGrid()
{
    *m_alive = false;
}

QSize RelatedFilesGrid::cellSize() const
{
    // The columns share what the gaps between them leave, and rounding down can leave a few pixels
    // free on the right. At least 1 keeps the size usable before the viewport has a real width.
    const int width = qMax(1, (viewport()->width() - (kColumns - 1) * kGap) / kColumns);
    return {width, int(width / kWidthToHeight)};
}

QRect RelatedFilesGrid::cellRect(int index) const
{
    const QSize cell = cellSize();
    const int row = index / kColumns;
    const int column = index % kColumns;
    // Positions are in viewport coordinates, so the scroll offset is subtracted here and added
    // back in indexAt.
    return QRect(QPoint(column * (cell.width() + kGap), row * (cell.height() + kGap) - verticalScrollBar()->value()),
        cell);
}

int RelatedFilesGrid::indexAt(const QPoint &point) const
{
    const QSize cell = cellSize();
    const int x = point.x();
    const int y = point.y() + verticalScrollBar()->value();
    // The remainder tells how far the point lies into a cell plus its gap; beyond the cell it is
    // in the gap and hits nothing. Negative values are refused first, because their remainder is
    // negative too and would pass the test.
    if (x < 0 || y < 0 || x % (cell.width() + kGap) >= cell.width() || y % (cell.height() + kGap) >= cell.height())
        return -1;
    const int column = x / (cell.width() + kGap);
    // The pixels left over on the right by rounding would otherwise count as a further column and
    // give the first cell of the next row.
    if (column >= kColumns)
        return -1;
    const int index = (y / (cell.height() + kGap)) * kColumns + column;
    // The last row may be only partly filled.
    return index < m_files.size() ? index : -1;
}

QPair<int, int> RelatedFilesGrid::cellsInView() const
{
    // A last index below the first makes the callers' loops run zero times.
    if (m_files.isEmpty())
        return {0, -1};
    const int step = cellSize().height() + kGap;
    const int top = verticalScrollBar()->value();
    const int firstRow = top / step;
    const int lastRow = (top + viewport()->height()) / step;
    const int count = int(m_files.size());
    // Rows that are only partly visible count as well: with a step of 130, a viewport height of
    // 480 and no scrolling, these are rows 0 to 3. Both ends are limited to the last file.
    return {qMin(count - 1, firstRow * kColumns), qMin(count - 1, (lastRow + 1) * kColumns - 1)};
}

void RelatedFilesGrid::updateGeometries()
{
    const QSize cell = cellSize();
    // Rounded up so that a partly filled last row counts. There is one gap fewer than there are
    // rows, as none follows the last.
    const int rows = int((m_files.size() + kColumns - 1) / kColumns);
    const int height = rows == 0 ? 0 : rows * cell.height() + (rows - 1) * kGap;
    verticalScrollBar()->setRange(0, qMax(0, height - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(qMax(1, (cell.height() + kGap) / 4));
}

// Brings cache and queue in line with the cells now in view, in this order: drop images that left,
// drop queued ids that left, queue the newcomers, then start reading.
void RelatedFilesGrid::refreshVisible()
{
    const auto [first, last] = cellsInView();
    QSet<QString> wanted;
    for (int i = first; i <= last; ++i)
        wanted.insert(m_files.at(i).id);
    // Only the cells in view hold an image: the memory does not grow with the list.
    for (auto it = m_images.begin(); it != m_images.end();) {
        if (wanted.contains(it.key()))
            ++it;
        else
            it = m_images.erase(it);
    }
    // Cells passed during a fast scroll leave the queue before a read is spent on them.
    m_queue.removeIf([&](const QString &id) { return !wanted.contains(id); });
    for (int i = first; i <= last; ++i) {
        const QString &id = m_files.at(i).id;
        // m_wanted still holds the previous view here. An id in it was already queued by an
        // earlier call, so it is not queued twice; the new set must replace it only after this
        // loop.
        if (!m_images.contains(id) && !m_wanted.contains(id))
            m_queue.append(id);
    }
    m_wanted = wanted;
    pump();
}

// Starts reads until kMaxReading are running or the queue is empty. Each finished read calls it
// again, so the queue drains without a timer.
void RelatedFilesGrid::pump()
{
    const int width = cellSize().width();
    while (m_reading < kMaxReading && !m_queue.isEmpty()) {
        const QString id = m_queue.takeFirst();
        const std::optional<QString> path = m_folder ? thumbnailFileIn(*m_folder, id) : std::nullopt;
        if (!path) {
            // The null image marks the id as settled, so it is not queued again while it stays in
            // view. No repaint is needed, since the placeholder is drawn for it anyway, and it
            // takes up no reading slot.
            m_images.insert(id, QImage());
            continue;
        }
        ++m_reading;
        auto *watcher = new QFutureWatcher<QImage>(this);
        std::weak_ptr<bool> alive = m_alive;
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, id, alive] {
            watcher->deleteLater();
            if (alive.expired())
                return;
            // Frees the slot even when the image is no longer wanted, or the queue would come to a
            // stop.
            --m_reading;
            // A cell may have left the view during the read. Its image is dropped, as storing it
            // would let the cache grow past the cells in view.
            if (m_wanted.contains(id)) {
                m_images.insert(id, watcher->result());
                viewport()->update();
            }
            pump();
        });
        // Set after connecting, so that a quick finish is not missed. The worker gets copies of
        // the path and width and touches no member of the grid. If the grid is resized meanwhile,
        // paintEvent scales the image to the new width.
        watcher->setFuture(QtConcurrent::run(readThumbnail, *path, width));
    }
}

void RelatedFilesGrid::paintEvent(QPaintEvent *)
{
    ++m_paints;
    QPainter painter(viewport());
    const QFontMetrics metrics = fontMetrics();
    const int nameHeight = metrics.height() + 4;
    const auto [first, last] = cellsInView();
    for (int i = first; i <= last; ++i) {
        const MapPin &pin = m_files.at(i);
        const QRect cell = cellRect(i);
        const QRect picture(cell.left(), cell.top(), cell.width(), cell.height() - nameHeight);
        const QImage image = m_images.value(pin.id);
        if (!image.isNull()) {
            // Fills the width; what does not fit the height is cut off.
            const QImage scaled
                = image.width() == picture.width() ? image : image.scaledToWidth(picture.width(), Qt::SmoothTransformation);
            // Cuts equal parts off top and bottom: a scaled height of 150 in a space of 100 starts
            // at 25. A lower picture starts at 0 and sits at the top of its space.
            const int top = qMax(0, (scaled.height() - picture.height()) / 2);
            painter.drawImage(picture.topLeft(), scaled, QRect(0, top, picture.width(), qMin(picture.height(), scaled.height())));
        } else {
            // Stands both for a thumbnail that is still being read and for one that does not
            // exist.
            painter.fillRect(picture, QColor(0x2a, 0x2a, 0x2e));
            painter.setPen(QColor(0xb0, 0xb0, 0xb8));
            QFont big = font();
            big.setPointSizeF(big.pointSizeF() * 2.5);
            painter.setFont(big);
            painter.drawText(picture, Qt::AlignCenter, QStringLiteral("\U0001F5BC"));
            // Back to the normal font, because the name is drawn next and was measured with it.
            painter.setFont(font());
        }
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect nameRect(cell.left(), picture.bottom() + 2, cell.width(), nameHeight - 2);
        // drawText never reads markup.
        painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
            metrics.elidedText(pin.name, Qt::ElideRight, cell.width()));
    }
}

void RelatedFilesGrid::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The range comes first: it can move the scroll position, which refreshVisible uses to find
    // the cells in view.
    updateGeometries();
    refreshVisible();
}

void RelatedFilesGrid::scrollContentsBy(int, int)
{
    // Cells are placed from the scroll bar's value when painted, so the whole viewport is redrawn
    // and the distances passed in are not needed.
    viewport()->update();
    refreshVisible();
}

void RelatedFilesGrid::mousePressEvent(QMouseEvent *event)
{
    m_pressed = indexAt(event->position().toPoint());
    event->accept();
}

void RelatedFilesGrid::mouseReleaseEvent(QMouseEvent *event)
{
    const int index = indexAt(event->position().toPoint());
    // A click counts when press and release fall on the same cell. The check for 0 or more is
    // needed because a press and a release in the gaps both give -1.
    const bool same = index >= 0 && index == m_pressed;
    m_pressed = -1;
    event->accept();
    // The callback comes last because the one set by fillDialog closes the dialog.
    if (same && event->button() == Qt::LeftButton && onChosen)
        onChosen(m_files.at(index));
}

bool RelatedFilesGrid::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int index = indexAt(help->pos());
        if (index >= 0)
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(m_files.at(index).name, Qt::WhiteSpaceNormal),
                viewport(), cellRect(index));
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

namespace {

void fillDialog(QDialog *dialog, QStackedWidget *stack, const QList<MapPin> &files, const QString &shownId,
    const std::shared_ptr<FileDetailsPanel> &panel)
{
    QList<MapPin> others;
    others.reserve(files.size());
    for (const MapPin &pin : files) {
        // Compared by id and not by path, so another copy of the file shown is left out too.
        if (pin.id != shownId)
            others.append(pin);
    }
    if (others.isEmpty()) {
        // Page 1 is the empty note, by the order in which showRelatedFiles adds the pages.
        stack->setCurrentIndex(1);
        return;
    }
    auto *grid = new RelatedFilesGrid(std::move(others), panel->thumbnailsFolder(), stack);
    // The grid belongs to the dialog's stack, so the dialog outlives this callback. The pin leaves
    // as the dialog's answer, which showRelatedFiles receives.
    grid->onChosen = [dialog](const MapPin &pin) { closeDialogWith(*dialog, QVariant::fromValue(pin)); };
    stack->addWidget(grid);
    stack->setCurrentWidget(grid);
}

} // namespace

// The panel is taken as a shared pointer by value, which keeps it alive until the dialog has been
// answered.
QCoro::Task<> showRelatedFiles(QWidget *parent, std::shared_ptr<FileDetailsPanel> panel)
{
    if (!panel || !panel->inputs().database)
        co_return;
    // A copy, so that title, search and filter all refer to the same file, whatever the panel
    // holds later.
    const MapPin shown = panel->file();
    const AppLocalizations &t = currentTexts();

    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("relatedFilesDialog"));
    dialog->setWindowTitle(relatedFilesTitle(shown.path));
    auto *column = new QVBoxLayout(dialog);
    auto *stack = new QStackedWidget(dialog);
    // The fixed size keeps the dialog from jumping when the hourglass gives way to the grid or the
    // note.
    stack->setFixedSize(kContentSize);
    auto *loading = new QLabel(QStringLiteral("\u231B"), stack);
    loading->setObjectName(QStringLiteral("relatedLoading"));
    loading->setAlignment(Qt::AlignCenter);
    auto *empty = new QLabel(QStringLiteral("Nessun altro file trovato qui."), stack);
    empty->setObjectName(QStringLiteral("relatedEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    // The first page added is the one on show, so the dialog opens on the hourglass. Keep this
    // order, as fillDialog picks the note by its number.
    stack->addWidget(loading);
    stack->addWidget(empty);
    column->addWidget(stack);
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *close = buttons->addButton(t.closeText(), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    column->addWidget(buttons);

    // The catalogue is held until the answer is in.
    std::shared_ptr<CatalogueDatabase> database = panel->inputs().database;
    QCoro::Task<QList<MapPin>> searching = loadRelatedFiles(*database, shown);
    // The search starts before the dialog is shown and runs beside it. loadRelatedFiles takes the
    // catalogue by reference, so the callback carries the shared pointer along.
    runDetached(dialog, std::move(searching),
        std::function<void(QList<MapPin>)>([dialog, stack, shownId = shown.id, panel, database](QList<MapPin> files) {
            fillDialog(dialog, stack, files, shownId, panel);
        }));

    QCoro::Task<std::optional<MapPin>> showing = showDialog<MapPin>(dialog);
    const std::optional<MapPin> chosen = co_await std::move(showing);
    // There is no choice when the dialog was just closed. The panel may have been closed during
    // the wait, so it is asked again before the file is handed over.
    if (chosen && panel->isShown() && panel->inputs().onShowFile)
        panel->inputs().onShowFile(*chosen);
}

} // namespace corvanta
