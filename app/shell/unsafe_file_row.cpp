/*
 * Paints the unsafe-files list and turns clicks on it into actions. The controller's rows go to
 * the model as a shared list; the delegate and the tooltip work each row's facts out afresh, so no
 * state is kept per row. sync() is the entry point: it takes over a new list or thumbnail counter,
 * lays out, then asks the loader for the rows in view. Scrolling and resizing repeat that last
 * step, and a thumbnail that arrives causes a repaint in which the delegate fetches it again and
 * draws it. Painting and hit testing share one geometry function, so a button is clickable exactly
 * where it is drawn.
 */
#include "shell/unsafe_file_row.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolTip>

#include "core/detached.h"
#include "shell/file_actions.h"
#include "shell/file_kinds.h"
#include "shell/home_controller.h"
#include "shell/home_icons.h"
#include "shell/theme_palette.h"
#include "shell/thumbnail_loader.h"

namespace corvanta {
namespace {

const QString kRemoveTip = QStringLiteral("Rimuovi dal DB (non presente sul PC)");

QColor rowGround(int row)
{
    return row % 2 == 0 ? QColor(0x1e, 0x22, 0x28) : QColor(0x24, 0x28, 0x2e);
}

// The parts of a row, left to right, inside its rectangle.
struct RowGeometry {
    QRect thumb;
    QRect name;
    QRect state;
    QRect date;
    QRect size;
    QRect end;
};

// Works from the right edge inwards, so the name and state take whatever width is left. For a row
// 400 wide and 44 high at the origin: end starts at 372, size at 310, date at 200, and the name
// runs from 46 for 200 - 8 - 46 = 146 pixels. In a very narrow list that width stops at 0 instead
// of going negative.
RowGeometry rowGeometry(const QRect &r)
{
    RowGeometry g;
    using L = UnsafeFilesList;
    g.thumb = QRect(r.left() + 4, r.top() + (r.height() - L::kThumbBox) / 2, L::kThumbBox, L::kThumbBox);
    // QRect::right() is the last pixel inside the rectangle, so one is added to get the edge.
    const int right = r.right() + 1;
    g.end = QRect(right - L::kEndWidth, r.top(), L::kEndWidth, r.height());
    g.size = QRect(g.end.left() - L::kSizeWidth, r.top(), L::kSizeWidth, r.height());
    g.date = QRect(g.size.left() - L::kDateWidth, r.top(), L::kDateWidth, r.height());
    const int nameLeft = r.left() + L::kLead;
    const int nameWidth = qMax(0, g.date.left() - 8 - nameLeft);
    g.name = QRect(nameLeft, r.top() + 4, nameWidth, r.height() / 2 - 4);
    g.state = QRect(nameLeft, r.top() + r.height() / 2, nameWidth, r.height() / 2 - 4);
    return g;
}

// The list is both the parent, which owns the delegate, and the source of rows, counter and
// loader.
class UnsafeRowDelegate final : public QStyledItemDelegate {
public:
    explicit UnsafeRowDelegate(UnsafeFilesList *list)
        : QStyledItemDelegate(list)
        , m_list(list)
    { }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return {0, UnsafeFilesList::kRowHeight};
    }

    // The outer save and restore keep this row's font, pen and hints from leaking into the next
    // row; the inner pair ends the rounded clip before the texts are drawn.
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariantMap &row = m_list->rows().at(index.row());
        const UnsafeRowFacts facts = unsafeRowFacts(row, m_list->refreshCounter());
        const QRect r = option.rect;
        const RowGeometry g = rowGeometry(r);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->fillRect(r, rowGround(index.row()));

        QPainterPath clip;
        clip.addRoundedRect(g.thumb, 3, 3);
        p->save();
        p->setClipPath(clip);
        p->fillRect(g.thumb, QColor(0x26, 0x2a, 0x30));
        QImage image;
        // Documents and audio never reach the loader. For the rest, anything but Ready leaves the
        // placeholder glyph until the loader's arrived signal brings a repaint.
        const bool ready = !facts.thumbnail.isEmpty() && !facts.docOrAudio
            && m_list->loader().fetch(m_list, facts.thumbnail, UnsafeFilesList::kThumbPx, &image)
                == ThumbnailLoader::State::Ready;
        if (ready) {
            // Fills the box and lets the clip cut the overhang: a 68x51 image becomes 45x34 in a
            // 34x34 box, centred, with the sides cut off.
            QRect target(QPoint(0, 0), image.size().scaled(g.thumb.size(), Qt::KeepAspectRatioByExpanding));
            target.moveCenter(g.thumb.center());
            p->drawImage(target, image);
        } else {
            QFont f = option.font;
            f.setPixelSize(16);
            p->setFont(f);
            p->setPen(QColor(255, 255, 255, 150));
            p->drawText(g.thumb, Qt::AlignCenter, iconGlyph(facts.docOrAudio ? HomeIcon::Document : HomeIcon::Picture));
        }
        p->restore();

        // drawText never reads markup: names from disks and phones stay text.
        QFont f = option.font;
        p->setFont(f);
        p->setPen(palette::text());
        const QFontMetrics fm(f);
        // A row without a state text has a single line, so its name is centred over the full row
        // height.
        const QRect nameRect = facts.stateText.isEmpty() ? QRect(g.name.left(), r.top(), g.name.width(), r.height())
                                                         : g.name;
        p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(facts.name, Qt::ElideRight, nameRect.width()));
        if (!facts.stateText.isEmpty()) {
            QFont small = f;
            // Three quarters of the normal line height but at least 9 pixels: 16 gives 12, while
            // 10 would give 7 and is raised to 9.
            small.setPixelSize(qMax(9, fm.height() * 3 / 4));
            p->setFont(small);
            p->setPen(facts.stateColour);
            p->drawText(g.state, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(small).elidedText(facts.stateText, Qt::ElideRight, g.state.width()));
            p->setFont(f);
        }
        p->setPen(palette::quietText());
        p->drawText(g.date, Qt::AlignLeft | Qt::AlignVCenter, facts.dateText);
        p->drawText(g.size, Qt::AlignLeft | Qt::AlignVCenter, facts.sizeText);
        // A phone-only row shows the remove button whatever its copy count; the backup and warning
        // glyphs of other rows are not clickable by themselves.
        if (facts.phoneOnly) {
            p->setPen(palette::danger());
            p->drawText(g.end, Qt::AlignCenter, iconGlyph(HomeIcon::Delete));
        } else {
            p->setPen(facts.copies != 0 ? palette::accent() : palette::danger());
            p->drawText(g.end, Qt::AlignCenter, iconGlyph(facts.copies != 0 ? HomeIcon::Backup : HomeIcon::Warning));
        }
        p->restore();
    }

private:
    UnsafeFilesList *m_list;
};

} // namespace

// Reads the row by key; a missing key becomes an empty text, 0 or false, so a row without
// has_vol_copy counts as phone-only. The state has three cases, tested in order: phone-only, on a
// volume but without a path, and with a path, which leaves the state text empty and its colour
// unset.
UnsafeRowFacts unsafeRowFacts(const QVariantMap &row, qint64 refreshCounter)
{
    UnsafeRowFacts facts;
    facts.hash = row.value(QStringLiteral("hash")).toString();
    facts.name = row.value(QStringLiteral("name")).toString();
    facts.path = row.value(QStringLiteral("path")).toString();
    facts.copies = row.value(QStringLiteral("copies")).toLongLong();
    facts.phoneOnly = !row.value(QStringLiteral("has_vol_copy")).toBool();
    facts.docOrAudio = isDocumentOrAudioName(facts.name);
    if (facts.phoneOnly) {
        facts.stateText = QStringLiteral("solo dispositivo");
        facts.stateColour = palette::accent();
    } else if (facts.path.isEmpty()) {
        facts.stateText = QStringLiteral("salvato \u2014 da copiare su backup");
        facts.stateColour = palette::atRisk();
    }
    facts.dateText = unsafeDateText(row.value(QStringLiteral("created_at")).toLongLong());
    facts.sizeText = unsafeSizeText(row.value(QStringLiteral("size")).toLongLong());
    facts.tooltip
        = facts.phoneOnly ? QStringLiteral("(solo dispositivo \u2014 non ancora sincronizzato sul PC)") : facts.path;
    // Without a hash the URL stays empty, which paint() and refreshVisible() both take as nothing
    // to load.
    if (!facts.hash.isEmpty())
        facts.thumbnail = thumbnailUrl(facts.hash, refreshCounter, facts.path);
    return facts;
}

QVariant UnsafeFilesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const QVariantMap &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.value(QStringLiteral("name"));
    case Qt::AccessibleTextRole: {
        // The counter only feeds the thumbnail URL, which is not read here, so 0 will do.
        const UnsafeRowFacts facts = unsafeRowFacts(row, 0);
        QStringList parts{facts.name};
        for (const QString &part : {facts.stateText, facts.dateText, facts.sizeText}) {
            if (!part.isEmpty())
                parts << part;
        }
        return parts.join(QStringLiteral(", "));
    }
    default:
        return {};
    }
}

bool UnsafeFilesModel::follow(const QList<QVariantMap> &rows)
{
    // Compares storage, not content. Because the model holds a share, a change made to the
    // controller's list detaches it first and is then seen as a new list. An equal list built
    // separately also counts as new and resets the view.
    if (rows.isSharedWith(m_rows) && rows.size() == m_rows.size())
        return false;
    beginResetModel();
    m_rows = rows;
    endResetModel();
    return true;
}

UnsafeFilesList::UnsafeFilesList(HomeController &home, ThumbnailLoader &loader, QWidget *parent)
    : QListView(parent)
    , m_home(home)
    , m_loader(loader)
    , m_model(new UnsafeFilesModel(this))
{
    setObjectName(QStringLiteral("unsafeFilesList"));
    setModel(m_model);
    setItemDelegate(new UnsafeRowDelegate(this));
    // Every row has one height, so the layout never asks the rows: a long list costs
    // nothing until it is scrolled to.
    setUniformItemSizes(true);
    setLayoutMode(QListView::SinglePass);
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, palette::screenGround());
    setPalette(pal);
    verticalScrollBar()->setSingleStep(kRowHeight / 2);
    // Arrivals for rows that have been scrolled away, or for other users of the loader, cause no
    // repaint.
    connect(&m_loader, &ThumbnailLoader::arrived, this, [this](const QUrl &url) {
        if (m_wanted.contains(url))
            viewport()->update();
    });
    // Comes last because it lays out and reads the scroll bar, which needs the model, delegate and
    // scroll mode set above.
    sync();
}

UnsafeFilesList::~UnsafeFilesList()
{
    // The loader is only borrowed and knows this list by its pointer as the requester, so the
    // pointer is withdrawn before the list goes.
    m_loader.forget(this);
}

void UnsafeFilesList::sync()
{
    const QList<QVariantMap> &rows = m_home.map().unsafeFiles();
    const bool replaced = m_model->follow(rows);
    if (replaced)
        ++m_resets;
    const qint64 counter = m_home.map().thumbRefreshCounter();
    const bool counterChanged = counter != m_counter;
    // Stored before refreshVisible(), which builds the thumbnail URLs from it.
    m_counter = counter;
    if (replaced || counterChanged) {
        // The layout of a new list runs before the rows in view are known.
        if (replaced)
            doItemsLayout();
        refreshVisible();
        viewport()->update();
    }
}

// Plain division works only because scrolling is per pixel and each row is kRowHeight high.
// Scrolled to 100 with a viewport of 200, rows 100 / 44 = 2 to 300 / 44 = 6 are in view. An empty
// list gives {0, -1}, so a loop from first to last does not run.
QPair<int, int> UnsafeFilesList::rowsInView() const
{
    const int count = m_model->rowCount();
    if (count == 0)
        return {0, -1};
    const int top = verticalScrollBar()->value();
    const int first = qBound(0, top / kRowHeight, count - 1);
    const int last = qBound(0, (top + viewport()->height()) / kRowHeight, count - 1);
    return {first, last};
}

// The empty rectangle contains no point, so callers can test a position without first asking what
// kind of row it is.
QRect UnsafeFilesList::removeButtonRect(int row) const
{
    if (row < 0 || row >= m_model->rowCount())
        return {};
    if (m_model->rows().at(row).value(QStringLiteral("has_vol_copy")).toBool())
        return {};
    return rowGeometry(rowRect(row)).end;
}

// Collects the URLs in a set, so rows with the same thumbnail count once. The fetch result is
// ignored because paint() asks again; keepOnly then drops this list's requests for rows no longer
// in view.
void UnsafeFilesList::refreshVisible()
{
    const auto [first, last] = rowsInView();
    QSet<QUrl> wanted;
    for (int row = first; row <= last; ++row) {
        const UnsafeRowFacts facts = unsafeRowFacts(m_model->rows().at(row), m_counter);
        if (facts.thumbnail.isEmpty() || facts.docOrAudio)
            continue;
        wanted.insert(facts.thumbnail);
        m_loader.fetch(this, facts.thumbnail, kThumbPx);
    }
    m_wanted = wanted;
    m_loader.keepOnly(this, wanted);
}

void UnsafeFilesList::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    refreshVisible();
}

void UnsafeFilesList::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    refreshVisible();
}

// Only remembers the row, -1 on blank ground; the action waits for the release. The base class is
// not called, so its own press handling does not run.
void UnsafeFilesList::mousePressEvent(QMouseEvent *event)
{
    m_pressedRow = indexAt(event->position().toPoint()).row();
    event->accept();
}

// The first release has already set the pressed row back to -1 and nothing is recorded here, so
// the second release does nothing and a double click acts once.
void UnsafeFilesList::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
}

void UnsafeFilesList::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint at = event->position().toPoint();
    const int row = indexAt(at).row();
    const bool same = row >= 0 && row == m_pressedRow;
    m_pressedRow = -1;
    event->accept();
    if (!same || event->button() != Qt::LeftButton)
        return;
    // A copy, so the entry stays valid even if the model takes a new list while the calls below
    // run.
    const QVariantMap entry = m_model->rows().at(row);
    // Tested before the detail is opened, since the button lies inside the row.
    if (removeButtonRect(row).contains(at)) {
        // No confirmation: the file is not on the computer, only its record goes.
        runDetached(m_home.safety().removeFromCatalogue(entry.value(QStringLiteral("hash")).toString()));
        return;
    }
    openUnsafeFileDetail(m_home, entry);
}

bool UnsafeFilesList::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int row = indexAt(help->pos()).row();
        if (row < 0) {
            QToolTip::hideText();
            return true;
        }
        const QString text = removeButtonRect(row).contains(help->pos())
            ? kRemoveTip
            : unsafeRowFacts(m_model->rows().at(row), m_counter).tooltip;
        // Converted because QToolTip would render a path that looks like markup as rich text. The
        // row rectangle makes the tip vanish once the pointer leaves the row.
        QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal), viewport(),
            rowRect(row));
        return true;
    }
    return QListView::viewportEvent(event);
}

} // namespace corvanta
