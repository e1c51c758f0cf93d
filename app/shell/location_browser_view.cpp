/*
 * Shows one level of volumes, devices, folders and files as a scrolling list, with a header above
 * it and a loading page in its place while entries are fetched. The controller holds the data: its
 * changed signal runs sync(), which refreshes the header and hands the entries to the model for
 * sorting. Rows have no widgets; a delegate paints them, and painting, clicks and tooltips all
 * derive their rectangles from BrowserRowGeometry, so what is drawn and what reacts coincide.
 * Clicks on rows start detached tasks. Thumbnails are requested during painting, and their arrival
 * repaints the list.
 */
#include "shell/location_browser_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "shell/file_kinds.h"
#include "shell/home_controller.h"
#include "shell/home_icons.h"
#include "shell/home_layout.h"
#include "shell/small_elements.h"
#include "shell/theme_palette.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// These widths feed both BrowserRowGeometry and the spacings of the column headers, so a change
// here moves the rows and their headings together.
constexpr int kTrailingWidth = 76;
constexpr int kSafetyWidth = 28;
constexpr int kGap = 8;

// Gives the day in local time, so an instant late in the evening in UTC reads as the next day in
// zones further east.
QString dateText(qint64 epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs).toString(QStringLiteral("yyyy-MM-dd"));
}

// Leaves the glyph's font and pen set on the painter; whoever draws text afterwards has to set
// both again, as paint() does for the name.
void drawGlyph(QPainter &p, const QRect &rect, HomeIcon icon, const QColor &colour, int px)
{
    QFont f = p.font();
    f.setPixelSize(px);
    p.setFont(f);
    p.setPen(colour);
    p.drawText(rect, Qt::AlignCenter, iconGlyph(icon));
}

// Of the kinds listed, only files get past the switch. There the media type comes first, so a
// video keeps its icon whatever it is called, and the name decides the rest.
HomeIcon sourceIcon(const BrowserEntry &e)
{
    switch (e.type) {
    case BrowserEntry::Kind::Volume:
        return HomeIcon::Disk;
    case BrowserEntry::Kind::Device:
        return e.deviceId == QStringLiteral("ICLOUD") ? HomeIcon::Globe : HomeIcon::PhoneLink;
    case BrowserEntry::Kind::Folder:
        return HomeIcon::Folder;
    case BrowserEntry::Kind::File:
        break;
    }
    if (e.mediaType == QStringLiteral("video"))
        return HomeIcon::Video;
    return iconForFileName(e.name.value_or(QString()));
}

// Paints one row; nothing is built for rows out of view.
class BrowserRowDelegate final : public QStyledItemDelegate {
public:
    explicit BrowserRowDelegate(BrowserListView &view)
        : QStyledItemDelegate(&view)
        , m_view(view)
    { }

    // The same height for every row is what setUniformItemSizes() in the view relies on. The width
    // is only nominal, since the list stretches its rows to the viewport.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return {200, BrowserListView::kRowHeight};
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const BrowserEntry &e = m_view.rows().row(index.row());
        const AppLocalizations &t = currentTexts();
        const BrowserRowGeometry g = BrowserRowGeometry::of(option.rect);
        p->save();
        p->fillRect(option.rect, index.row() % 2 ? palette::base() : palette::window());
        QFont base = option.font;

        // Leading cell.
        const QUrl url = m_view.thumbnailFor(e);
        QImage image;
        // Any state but Ready falls through to the icon. The loader's arrived signal repaints the
        // viewport, and this call then runs again for the rows in view.
        if (!url.isEmpty()
            && m_view.thumbnails().fetch(&m_view, url, BrowserListView::kThumbDecoded, &image)
                == ThumbnailLoader::State::Ready) {
            QPainterPath clip;
            clip.addRoundedRect(g.thumb, 6, 6);
            p->setClipPath(clip);
            // Fills the square and crops the middle of the longer side: a 144 by 96 image scales
            // to 108 by 72, and the source starts at x = 18, losing 18 pixels on either side.
            const QImage square
                = image.scaled(g.thumb.size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            const QRect source((square.width() - g.thumb.width()) / 2, (square.height() - g.thumb.height()) / 2,
                g.thumb.width(), g.thumb.height());
            p->drawImage(g.thumb, square, source);
            // Without this the texts and glyphs that follow would be cut to the rounded thumbnail.
            p->setClipping(false);
        } else {
            const QColor colour = e.type == BrowserEntry::Kind::Folder ? homeColours::amber() : palette::controlIcon();
            drawGlyph(*p, g.thumb, sourceIcon(e), colour, 34);
        }

        // Name (outside text: drawn as plain text, never as markup).
        p->setFont(base);
        p->setPen(palette::text());
        const bool file = e.isFile();
        const QString name = e.label ? *e.label : e.name.value_or(QString());
        if (e.type == BrowserEntry::Kind::Volume) {
            // A volume's row holds two lines that meet at its middle: in an 80 pixel row the name
            // sits at the bottom of the upper 40 and the scan age at the top of the lower 40.
            const ScanAge age = volumeScanAgeText(e.lastScanned, t);
            const QRect top = g.name.adjusted(0, 0, 0, -g.name.height() / 2);
            p->drawText(top, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                p->fontMetrics().elidedText(name, Qt::ElideRight, top.width()));
            p->setPen(age.colour);
            QFont small = base;
            small.setPointSizeF(base.pointSizeF() * 0.85);
            p->setFont(small);
            p->drawText(g.name.adjusted(0, g.name.height() / 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, age.text);
            p->setFont(base);
        } else if (file) {
            // File names may wrap, so they are shortened to twice the column's width, about two
            // lines. A 267 pixel column elides at 534 pixels.
            p->drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                p->fontMetrics().elidedText(name, Qt::ElideRight, g.name.width() * 2));
        } else {
            p->drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                p->fontMetrics().elidedText(name, Qt::ElideRight, g.name.width()));
        }

        // Size and date.
        p->setPen(palette::quietText());
        if (file) {
            // A file of zero or unknown size leaves the cell blank, while the other kinds show a
            // dash when the formatter returns nothing.
            if (e.size.value_or(0) >= 1)
                p->drawText(g.size, Qt::AlignRight | Qt::AlignVCenter, formatBrowserSize(*e.size));
        } else {
            const QString size = formatBrowserSize(e.size.value_or(0));
            p->drawText(g.size, Qt::AlignRight | Qt::AlignVCenter, size.isEmpty() ? QStringLiteral("—") : size);
        }
        // Zero counts as no date for volumes, devices and folders; a file's date is drawn whenever
        // it has one, zero included.
        if (e.createdAt && (file || *e.createdAt != 0))
            p->drawText(g.date, Qt::AlignRight | Qt::AlignVCenter, dateText(*e.createdAt));

        // Locations and safety.
        QFont bold = base;
        bold.setBold(true);
        p->setFont(bold);
        if (file) {
            // The two values give three marks. A safe file gets the green circle whatever its
            // count; otherwise no copies gives the red warning and one or more the blue check. So
            // 2 copies not marked safe show a blue 2 beside a blue check, and 0 copies show no
            // number at all.
            const qint64 copies = e.copies.value_or(0);
            const bool safe = e.isSafe.value_or(false);
            if (copies >= 1) {
                p->setPen(safe ? browserColours::green() : browserColours::blue());
                p->drawText(g.locations, Qt::AlignCenter, QString::number(copies));
            }
            if (safe)
                drawGlyph(*p, g.safety, HomeIcon::CheckCircle, browserColours::green(), 18);
            else if (copies < 1)
                drawGlyph(*p, g.safety, HomeIcon::Warning, browserColours::red(), 18);
            else
                drawGlyph(*p, g.safety, HomeIcon::Check, browserColours::blue(), 18);
            // The same test as in clickAt() and tooltipAt(): the delete button is drawn only where
            // a click would act and a tooltip would appear. Change the three together.
            if (e.hash && !e.hash->isEmpty())
                drawGlyph(*p, g.action, HomeIcon::Delete, browserColours::red(), 20);
        } else {
            if (e.type == BrowserEntry::Kind::Folder) {
                const QList<std::pair<qint64, QColor>> counts = {{e.green.value_or(0), browserColours::green()},
                    {e.blue.value_or(0), browserColours::blue()}, {e.red.value_or(0), browserColours::red()}};
                // Each colour keeps its own third of the cell, and a zero leaves its third empty.
                // In a 110 pixel cell the slots are 36 wide, so a folder with only red files shows
                // its number 72 pixels in, not at the left edge.
                int x = g.locations.left();
                const int slot = g.locations.width() / 3;
                for (const auto &[count, colour] : counts) {
                    if (count > 0) {
                        p->setPen(colour);
                        p->drawText(QRect(x, g.locations.top(), slot, g.locations.height()), Qt::AlignCenter,
                            QString::number(count));
                    }
                    x += slot;
                }
            } else {
                p->setPen(palette::text());
                p->drawText(g.locations, Qt::AlignCenter, QString::number(e.total.value_or(0)));
            }
            // A play-style scan button, told apart from the row's chevron.
            if (e.type == BrowserEntry::Kind::Volume)
                drawGlyph(*p, g.action, HomeIcon::Play, browserColours::green(), 18);
            // The chevron takes the right half of the trailing area; the left half is the action
            // rectangle, where a volume has its scan button.
            drawGlyph(
                *p, g.trailing.adjusted(g.trailing.width() / 2, 0, 0, 0), HomeIcon::Chevron, palette::quietText(), 16);
        }
        p->restore();
    }

private:
    BrowserListView &m_view;
};

// The glyph is the button's text, so the "color" style sheets set in sync() tint the icon too. The
// parent owns the button.
QToolButton *iconButton(QWidget *parent, HomeIcon icon, const QString &tip, const QString &name)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setText(iconGlyph(icon));
    b->setToolTip(tip);
    return b;
}

// Resolves to the chosen action, or to nothing when the menu closes without one. The request is
// taken by value, so it lives in the coroutine's own frame and doesn't depend on the caller's
// copy.
QCoro::Task<std::optional<BrowserFileChoice>> showFileMenu(QObject *uiContext, BrowserFileMenu request)
{
    const AppLocalizations &t = currentTexts();
    auto *menu = new QMenu(qobject_cast<QWidget *>(uiContext));
    menu->setObjectName(QStringLiteral("browserFileMenu"));
    // Each action carries its choice as an int, and the cast at the end turns it back. Comparing
    // texts instead would break with the language.
    menu->addAction(t.openWithText())->setData(int(BrowserFileChoice::Open));
    menu->addAction(request.hasLocation ? t.fixLocationText() : t.assignLocationText())
        ->setData(int(BrowserFileChoice::Geotag));
    QCoro::Task<std::optional<QVariant>> shown = popUpMenu(menu, request.position);
    const std::optional<QVariant> chosen = co_await std::move(shown);
    if (!chosen || !chosen->isValid())
        co_return std::nullopt;
    co_return static_cast<BrowserFileChoice>(chosen->toInt());
}

// Registered when the library loads, beside the other panes.
const bool registered = [] {
    homePaneBuilders().locationBrowser
        = [](HomeController &home, QWidget *parent) -> QWidget * { return new LocationBrowserPanel(home, parent); };
    setBrowserFileMenuPresenter(showFileMenu);
    return true;
}();

} // namespace

// The delegate paints from the entries directly; this text serves the view's other users, such as
// accessibility tools, and matches the name painted.
QVariant BrowserRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_sorted.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        const BrowserEntry &e = m_sorted.at(index.row());
        return e.label ? *e.label : e.name.value_or(QString());
    }
    return {};
}

bool BrowserRowsModel::follow(const QList<BrowserEntry> &entries, const QString &sortKey, bool ascending)
{
    // Compares the lists' shared storage, not their contents, so the check is cheap even for a
    // long list. Holding m_source makes it reliable: while this reference exists, a change to the
    // controller's list detaches it into new storage, and the old address can't be reused. An
    // empty result is always rebuilt.
    if (m_source.isSharedWith(entries) && m_sortKey == sortKey && m_ascending == ascending && !m_sorted.isEmpty())
        return false;
    // The reset drops every index the view holds, so the new source, sort and rows must all be set
    // between these two calls.
    beginResetModel();
    m_source = entries;
    m_sortKey = sortKey;
    m_ascending = ascending;
    m_sorted = sortedBrowserEntries(entries, sortKey, ascending);
    endResetModel();
    return true;
}

// Fixed parts are placed from both edges inwards, and the text columns share what remains. For a
// row 800 wide at x = 0, the thumbnail spans 4 to 75, trailing starts at 723 and safety at 695.
// That leaves 612 pixels from x = 83, so a unit is 55: name starts at 83, size at 358, date at 468
// and locations at 578. The 7 pixels lost in the division stay empty before the safety mark.
BrowserRowGeometry BrowserRowGeometry::of(const QRect &row)
{
    BrowserRowGeometry g;
    const int x0 = row.left() + 4;
    g.thumb = QRect(x0, row.top() + (row.height() - BrowserListView::kThumbShown) / 2, BrowserListView::kThumbShown,
        BrowserListView::kThumbShown);
    g.trailing = QRect(row.right() - kTrailingWidth, row.top(), kTrailingWidth, row.height());
    g.action = QRect(g.trailing.left(), row.top(), kTrailingWidth / 2, row.height());
    g.safety = QRect(g.trailing.left() - kSafetyWidth, row.top(), kSafetyWidth, row.height());
    const int left = g.thumb.right() + kGap;
    // A row narrower than its fixed parts would give a negative unit and send the columns
    // leftwards over the thumbnail.
    const int width = std::max(0, g.safety.left() - left);
    const int unit = width / 11; // name 5, size 2, date 2, locations 2
    g.name = QRect(left, row.top(), unit * 5 - kGap, row.height());
    g.size = QRect(left + unit * 5, row.top(), unit * 2 - kGap, row.height());
    g.date = QRect(left + unit * 7, row.top(), unit * 2 - kGap, row.height());
    g.locations = QRect(left + unit * 9, row.top(), unit * 2, row.height());
    return g;
}

BrowserListView::BrowserListView(HomeController &home, QWidget *parent)
    : QListView(parent)
    , m_home(home)
{
    setObjectName(QStringLiteral("browserList"));
    setModel(&m_model);
    setItemDelegate(new BrowserRowDelegate(*this));
    // Lets the view measure a single row and multiply, which holds only while sizeHint() is
    // constant.
    setUniformItemSizes(true);
    // Makes the scroll bar's value a distance in pixels, as scrollOffset() and scrollToOffset()
    // take it to be; per item it would be a row number.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFrameShape(QFrame::NoFrame);
    connect(&m_loader, &ThumbnailLoader::arrived, viewport(), [this] { viewport()->update(); });
    // Comes last, so the controller gets a view that already has its model and delegate. The
    // destructor undoes it.
    attachBrowserList(m_home, this);
}

// Runs before the members go, so neither the controller nor the loader keeps a pointer to a dying
// view. The loader knows the view by the pointer that paint() passes to fetch().
BrowserListView::~BrowserListView()
{
    detachBrowserList(m_home, this);
    m_loader.forget(this);
}

// Empty for whatever is drawn as an icon: other kinds than files, files without a hash, and
// documents or audio by name. The refresh counter is read on each call, so the next repaint after
// it moves uses the new value.
QUrl BrowserListView::thumbnailFor(const BrowserEntry &e) const
{
    if (!e.isFile())
        return {};
    const QString hash = e.hash.value_or(QString());
    if (hash.isEmpty() || isDocumentOrAudioName(e.name.value_or(QString())))
        return {};
    return thumbnailUrl(hash, m_home.map().thumbRefreshCounter(), e.path.value_or(QString()));
}

void BrowserListView::clickAt(const QPoint &point, Qt::MouseButton button)
{
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return;
    // A copy, not a reference: the actions below can lead to a model reset, which would replace
    // the list that a reference points into.
    const BrowserEntry entry = m_model.row(index.row());
    const BrowserRowGeometry g = BrowserRowGeometry::of(visualRect(index));
    HomeController &home = m_home;
    if (entry.isFile()) {
        // Tested before the action rectangle, so a right click on the delete button opens the menu
        // and deletes nothing.
        if (button == Qt::RightButton) {
            runDetached(showBrowserFileMenu(
                home, entry, viewport()->mapToGlobal(point), browserFolderPath(home.browserPath())));
        } else if (g.action.contains(point) && entry.hash && !entry.hash->isEmpty()) {
            // Passes on the name the row shows, with the label ahead of the file name as in
            // paint().
            runDetached(home.safety().deleteBrowserFile(
                *entry.hash, entry.label ? *entry.label : entry.name.value_or(QString())));
        } else {
            runDetached(openBrowserFile(home, entry));
        }
        return;
    }
    if (button != Qt::LeftButton)
        return;
    // Only a volume has a button of its own here; on a folder or device the same spot opens the
    // entry like the rest of the row.
    if (entry.type == BrowserEntry::Kind::Volume && g.action.contains(point))
        runDetached(scanVolumeFromBrowser(home, entry));
    else
        runDetached(openBrowserEntry(home, entry));
}

// Answers only inside the action rectangle and under the conditions by which paint() draws a
// button there, so a row without a button has no tooltip.
QString BrowserListView::tooltipAt(const QPoint &point) const
{
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return {};
    const BrowserEntry &entry = m_model.row(index.row());
    if (!BrowserRowGeometry::of(visualRect(index)).action.contains(point))
        return {};
    const AppLocalizations &t = currentTexts();
    if (entry.type == BrowserEntry::Kind::Volume)
        return t.scanThisVolumeText();
    if (entry.isFile() && entry.hash && !entry.hash->isEmpty())
        return t.deleteFromPcText();
    return {};
}

bool BrowserListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = tooltipAt(help->pos());
        const QModelIndex index = indexAt(help->pos());
        // A non-empty tip implies a valid index, so the row's rectangle below is real. Passing the
        // action rectangle makes Qt hide the tip once the pointer leaves the button.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport(), BrowserRowGeometry::of(visualRect(index)).action);
        // Handled here in both cases; the base class would otherwise ask the delegate for a
        // tooltip of its own.
        return true;
    }
    return QListView::viewportEvent(event);
}

// The position is in viewport coordinates, the same system indexAt() and visualRect() use. The
// base handler isn't called, so clickAt() alone decides what a click does.
void BrowserListView::mouseReleaseEvent(QMouseEvent *event)
{
    clickAt(event->position().toPoint(), event->button());
    event->accept();
}

qreal BrowserListView::scrollOffset() const
{
    return verticalScrollBar()->value();
}

// Drops the fraction, and the scroll bar clamps to its current range: with 800 pixels of rows in a
// viewport of 500, an offset of 1000 ends at 300.
void BrowserListView::scrollToOffset(qreal offset)
{
    verticalScrollBar()->setValue(int(offset));
}

// Builds the header, the column headings and the two-page body, and only then connects and calls
// sync(), which touches nearly all of these widgets and so needs them to exist.
LocationBrowserPanel::LocationBrowserPanel(HomeController &home, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
{
    setObjectName(QStringLiteral("locationBrowserPanel"));
    const AppLocalizations &t = currentTexts();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *header = new QHBoxLayout;
    m_close = iconButton(this, HomeIcon::Close, t.closeText(), QStringLiteral("close"));
    connect(m_close, &QToolButton::clicked, this, [this] { focusMapWebView(m_home); });
    m_back = iconButton(this, HomeIcon::ArrowLeft, t.upText(), QStringLiteral("up"));
    connect(m_back, &QToolButton::clicked, this, [this] { runDetached(browserGoUp(m_home)); });
    m_onlyHere = iconButton(this, HomeIcon::Warning, t.showOnlyFilesOnlyHereText(), QStringLiteral("onlyHere"));
    connect(m_onlyHere, &QToolButton::clicked, this, [this] { toggleBrowserOnlyHere(m_home); });
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("onlyHereCount"));
    m_count->setTextFormat(Qt::PlainText);
    m_crumb = new ElidedLabel(this);
    m_crumb->setObjectName(QStringLiteral("breadcrumb"));
    header->addWidget(m_close);
    header->addWidget(m_back);
    header->addWidget(m_onlyHere);
    header->addWidget(m_count);
    header->addWidget(m_crumb, 1);
    m_showOnMap = iconButton(this, HomeIcon::Globe, t.showOnMapText(), QStringLiteral("showOnMap"));
    connect(m_showOnMap, &QToolButton::clicked, this, [this] { showBrowserFilesOnMap(m_home); });
    header->addWidget(m_showOnMap);
    m_folderGeotag = iconButton(this, HomeIcon::Compass, t.geotagThisFolderText(), QStringLiteral("folderGeotag"));
    // The state is read at the click, so one button both starts and cancels; sync() changes its
    // tooltip and colour to match.
    connect(m_folderGeotag, &QToolButton::clicked, this, [this] {
        if (m_home.map().geotagActive())
            m_home.map().cancelGeotag();
        else
            startBrowserFolderGeotag(m_home);
    });
    header->addWidget(m_folderGeotag);
    layout->addLayout(header);

    auto *columns = new QHBoxLayout;
    // Stands in for the thumbnail and its margins, 84 pixels in all, so the headings start about
    // where the name column does. The stretches 5, 2, 2, 2 repeat the units in
    // BrowserRowGeometry::of() and must change with them.
    columns->addSpacing(BrowserListView::kThumbShown + 4 + kGap);
    const QList<std::tuple<QString, QString, int>> cells
        = {{t.nameText(), QStringLiteral("name"), 5}, {t.sizeText(), QStringLiteral("size"), 2},
            {t.dateText(), QStringLiteral("date"), 2}, {t.locationsText(), QStringLiteral("copies"), 2}};
    for (const auto &cellSpec : cells) {
        const QString key = std::get<1>(cellSpec);
        auto *cell = new QToolButton(this);
        // The sort key doubles as the object name, by which sync() finds the active column and
        // headerButton() looks one up.
        cell->setObjectName(key);
        // Keeps the bare heading, since sync() rebuilds the shown text from it; adding the arrow
        // to the current text would pile up arrows.
        cell->setProperty("label", std::get<0>(cellSpec));
        cell->setAutoRaise(true);
        // Ignores the width of the text, so a long translation or the added arrow can't shift the
        // columns away from the stretch factors.
        cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        connect(cell, &QToolButton::clicked, this, [this, key] { setBrowserSort(m_home, key); });
        columns->addWidget(cell, std::get<2>(cellSpec));
        m_headers << cell;
    }
    columns->addSpacing(kSafetyWidth + kTrailingWidth);
    layout->addLayout(columns);

    m_body = new QStackedWidget(this);
    auto *loading = new QWidget(m_body);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(new Spinner(32, loading), 0, Qt::AlignHCenter);
    m_backupText = new QLabel(t.backupInProgressFilesSoonText(), loading);
    m_backupText->setTextFormat(Qt::PlainText);
    loadingLayout->addWidget(m_backupText, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    m_list = new BrowserListView(m_home, m_body);
    // The order fixes the page numbers that sync() and showsLoading() use: 0 for loading, 1 for
    // the list.
    m_body->addWidget(loading);
    m_body->addWidget(m_list);
    layout->addWidget(m_body, 1);

    connect(&m_home, &HomeController::changed, this, &LocationBrowserPanel::sync);
    sync();
}

LocationBrowserPanel::~LocationBrowserPanel() = default;

// Derives the whole panel from the controller's current state and keeps none of its own, so it can
// run at any time and any number of times.
void LocationBrowserPanel::sync()
{
    const HomeController &h = m_home;
    const AppLocalizations &t = currentTexts();
    const bool deeper = !h.browserPath().isEmpty();
    // The emptiness test has to come first, as last() on an empty list is not allowed.
    const bool volumeLevel = deeper && h.browserPath().last().isVolumeLevel();
    m_back->setVisible(deeper);
    m_onlyHere->setVisible(volumeLevel);
    m_onlyHere->setToolTip(h.browserOnlyHere() ? t.showWholeVolumeText() : t.showOnlyFilesOnlyHereText());
    m_onlyHere->setStyleSheet(
        QStringLiteral("color: %1;")
            .arg(palette::css(h.browserOnlyHere() ? browserColours::orange() : palette::idleIcon())));
    // The count may not be known yet, and it is dereferenced only behind this flag. It is hidden
    // while the filter is on; a known zero still shows, in the quiet colour.
    const bool showCount = volumeLevel && h.browserCountCache() && !h.browserOnlyHere();
    m_count->setVisible(showCount);
    if (showCount) {
        m_count->setText(t.onlyOnThisVolumeText(*h.browserCountCache()));
        m_count->setStyleSheet(
            QStringLiteral("color: %1;")
                .arg(palette::css(*h.browserCountCache() > 0 ? browserColours::orange() : palette::quietText())));
    }
    m_crumb->setText(browserBreadcrumb(h, t));
    bool anyFile = false;
    for (const BrowserEntry &e : h.browserEntries())
        anyFile = anyFile || e.isFile();
    m_showOnMap->setVisible(!h.browserLoading() && anyFile);
    m_folderGeotag->setVisible(!h.browserLoading() && browserFolderNeedsGeotag(h));
    const bool geotagging = m_home.map().geotagActive();
    m_folderGeotag->setToolTip(geotagging ? t.cancelGeotagText() : t.geotagThisFolderText());
    m_folderGeotag->setStyleSheet(
        QStringLiteral("color: %1;").arg(palette::css(geotagging ? browserColours::orange() : browserColours::blue())));

    for (QToolButton *cell : std::as_const(m_headers)) {
        const bool active = cell->objectName() == h.browserSortKey();
        QString text = cell->property("label").toString();
        if (active)
            text += h.browserSortAscending() ? QStringLiteral(" ▲") : QStringLiteral(" ▼");
        cell->setText(text);
        QFont f = cell->font();
        f.setBold(true);
        cell->setFont(f);
        cell->setStyleSheet(active ? QStringLiteral("color: %1;").arg(palette::css(palette::text()))
                                   : QStringLiteral("color: %1;").arg(palette::css(palette::quietText())));
    }

    m_backupText->setVisible(m_home.safety().backupRunning());
    // Returns before the model is touched, so the previous rows stay in it, hidden behind the
    // loading page, until the new ones are ready.
    if (h.browserLoading()) {
        m_body->setCurrentIndex(0);
        return;
    }
    m_body->setCurrentIndex(1);
    // A new sort repaints through the model's reset. With unchanged rows an explicit repaint is
    // still needed, as other things the rows draw from, such as the thumbnail counter, may have
    // changed.
    if (!m_list->rows().follow(h.browserEntries(), h.browserSortKey(), h.browserSortAscending()))
        m_list->viewport()->update();
}

QString LocationBrowserPanel::breadcrumb() const
{
    return m_crumb->text();
}

// Null for a key that no column has.
QToolButton *LocationBrowserPanel::headerButton(const QString &sortKey) const
{
    for (QToolButton *cell : m_headers) {
        if (cell->objectName() == sortKey)
            return cell;
    }
    return nullptr;
}

bool LocationBrowserPanel::showsLoading() const
{
    return m_body->currentIndex() == 0;
}

} // namespace corvanta
