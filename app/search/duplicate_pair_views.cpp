// The content and same-folder tabs of the duplicates review: cards painted from the
// review's state, no widget per row.
#include <QApplication>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

#include "search/duplicate_review_text.h"
#include "search/duplicates_review_widgets.h"
#include "search/review_images.h"
#include "texts/localization_scope.h"

namespace corvanta {

namespace reviewlook {
// Colours carry meaning in the cards: green marks a kept side, red the choice to delete both, grey
// the choice to keep both, amber the folder with more files and orange the folder set to be
// emptied.
const QColor face(0x2a, 0x2a, 0x2e);
const QColor border(0x44, 0x44, 0x4a);
const QColor text(0xe6, 0xe6, 0xe6);
const QColor faint(0x8a, 0x8a, 0x90);
const QColor green(0x4c, 0xaf, 0x50);
const QColor red(0xe5, 0x39, 0x35);
const QColor grey(0xb0, 0xb0, 0xb0);
const QColor amber(0xff, 0xb3, 0x00);
const QColor orange(0xff, 0x98, 0x00);
const QColor darkBox(0x1c, 0x1c, 0x20);
} // namespace reviewlook

namespace {

// These sizes are used both by rowHeight, which counts heights, and by partsOfRow, which places
// the parts. A change to the layout must reach both, or rows are counted with another height than
// they are drawn.
constexpr int kSide = 12; // cards to the viewport's sides
constexpr int kPad = 10; // inside a card
constexpr int kRowGap = 8;
constexpr int kHeaderHeight = 32;
constexpr int kFolderRowHeight = 32;
constexpr int kExpanderHeight = 22;
constexpr int kCommonRowHeight = 36;
constexpr int kChipHeight = 26;
constexpr int kChipGap = 6;
constexpr int kSmallThumb = 28;
constexpr int kPairThumb = 72;
// Holds the 72 pixel thumb with 4 pixels above and below. Three chips of 22 with gaps of 3 also
// make 72, so both columns fill the same height.
constexpr int kPairRowHeight = 80;
constexpr int kPairChipHeight = 22;
constexpr int kPairChipsWidth = 230;

QString tr8(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The weight is set after the bold flag because it replaces the weight that setBold chose. With
// the default of -1 the bold flag alone decides.
QFont fontOf(const QFont &base, int px, bool bold = false, int weight = -1)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setBold(bold);
    if (weight > 0)
        f.setWeight(QFont::Weight(weight));
    return f;
}

// Keeping A and keeping B share green; the fallback also gives green to any value other than
// neither and both.
QColor choiceColour(const QString &choice)
{
    if (choice == pairChoice::neither)
        return reviewlook::red;
    if (choice == pairChoice::both)
        return reviewlook::grey;
    return reviewlook::green;
}

// A pair's size is added once, not once per copy: two pairs of 3 MB and 5 MB give 8 MB.
qint64 sumOfSizes(const FolderPairGroup &group)
{
    qint64 total = 0;
    for (const DuplicatePair &pair : group.pairs)
        total += pair.size;
    return total;
}

QString summaryOf(const FolderPairGroup &group)
{
    return QString::number(group.pairCount) + tr8(" file · ") + formatSize1024(sumOfSizes(group));
}

// Chips in a wrapping row from (left, top) within width; answers the height used.
int wrapChips(QList<CardPart> &parts, QList<CardPart> chips, const QFontMetrics &fm, int left, int top, int width)
{
    // Example with left and top 0, width 300 and chips 140, 140 and 100 wide: the first two start
    // at 0 and 146, the third would end at 392 and moves to the next line at y 32. The answer is
    // 58, two lines of 26 and a gap of 6.
    int x = left;
    int y = top;
    for (CardPart &chip : chips) {
        // The 22 extra pixels leave room for the painter's 10 pixel margin on both sides. A very
        // long text is cut to the full width and elided when painted.
        const int w = qMin(width, fm.horizontalAdvance(chip.text) + 22);
        // The test on x keeps the first chip of a line where it is; without it a full-width chip
        // could leave an empty line above itself.
        if (x > left && x + w > left + width) {
            x = left;
            y += kChipHeight + kChipGap;
        }
        chip.rect = QRect(x, y, w, kChipHeight);
        x += w + kChipGap;
        parts << chip;
    }
    return y + kChipHeight - top;
}

// Fills the rectangle without distortion by cutting the image's overhang equally on both sides.
// The cut is worked out at the scaled size and then turned back into image pixels. A 400x200 image
// in a 100x100 box scales to 200x100, the factors are 2, and the source is the 200x200 square
// starting at x 100.
void drawCover(QPainter &p, const QRect &rect, const QImage &image)
{
    if (image.isNull())
        return;
    const QSize target = rect.size();
    const QSize scaled = image.size().scaled(target, Qt::KeepAspectRatioByExpanding);
    const qreal fx = qreal(image.width()) / scaled.width();
    const qreal fy = qreal(image.height()) / scaled.height();
    const QRectF source((scaled.width() - target.width()) / 2.0 * fx, (scaled.height() - target.height()) / 2.0 * fy,
        target.width() * fx, target.height() * fy);
    p.drawImage(QRectF(rect), image, source);
}

} // namespace

// Asks the style once per icon kind and keeps the answer, since painting needs the same few icons
// for many rows. The reference points into the cache, which changeEvent empties when the style
// changes.
const QIcon &StyleIcons::of(const QWidget &widget, QStyle::StandardPixmap which)
{
    auto found = m_icons.find(int(which));
    if (found == m_icons.end())
        found = m_icons.insert(int(which), widget.style()->standardIcon(which));
    return *found;
}

DuplicatePairListView::DuplicatePairListView(
    std::shared_ptr<DuplicatesReviewScreen> screen, ReviewTab tab, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_screen(std::move(screen))
    , m_tab(tab)
{
    setObjectName(tab == ReviewTab::Content ? QStringLiteral("contentList") : QStringLiteral("sameFolderList"));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(false);
    // The screen is the single source of state: presses here only call the screen, and this signal
    // brings the result back to the view.
    connect(m_screen.get(), &DuplicatesReviewScreen::changed, this, &DuplicatePairListView::onChanged);
    // The image service is optional; without it the thumbs fall back to a file icon.
    if (const std::shared_ptr<ReviewImages> &images = m_screen->findings().services.images) {
        images->onArrived(this, [this](const QUrl &url) {
            // m_wanted holds the pictures that were still loading at the last paint, so an arrival
            // for a row scrolled out of view causes no repaint.
            if (m_wanted.contains(url))
                viewport()->update();
        });
    }
    rebuild();
}

// An empty set withdraws this view's remaining requests, as the service knows them by the view's
// pointer.
DuplicatePairListView::~DuplicatePairListView()
{
    if (const std::shared_ptr<ReviewImages> &images = m_screen->findings().services.images)
        images->keepOnly(this, {});
}

// The list belongs to the screen and rows store indexes into it, so a changed list needs rebuild
// before any row is used again.
const QList<FolderPairGroup> &DuplicatePairListView::groups() const
{
    return m_tab == ReviewTab::Content ? m_screen->contentGroups() : m_screen->sameFolderGroups();
}

QUrl DuplicatePairListView::thumbUrl(const QString &hash) const
{
    const QString origin = m_screen->findings().services.loopbackOrigin;
    return loopbackThumbnailUrl(origin.isEmpty() ? defaultLoopbackOrigin() : origin, hash);
}

// Sorts the groups by volume in linear time: one pass numbers the volumes and counts their groups,
// the next gives each volume its block of rows, and the last drops the groups into place. For
// volumes A, B, A the counts are 2 and 1, the headers land in rows 0 and 3, and groups 0, 1 and 2
// land in rows 1, 4 and 2.
void DuplicatePairListView::rebuild()
{
    ++m_rebuilds;
    m_rows.clear();
    const QList<FolderPairGroup> &list = groups();
    // Volumes in the order they first occur, each volume's groups in list order.
    QList<QString> volumes;
    QList<int> counts;
    QHash<QString, int> ordinalOf;
    QList<int> ordinals(list.size());
    int last = -1;
    for (int i = 0; i < list.size(); ++i) {
        const QString &volume = list.at(i).volumeName;
        // A volume's groups mostly come one after the other: no look-up for those.
        if (last < 0 || volumes.at(last) != volume) {
            // Reached only when the volume differs from the previous group's; a name seen earlier
            // gets its old number back, so it never gets a second header.
            auto found = ordinalOf.constFind(volume);
            if (found == ordinalOf.cend()) {
                found = ordinalOf.insert(volume, int(volumes.size()));
                volumes << volume;
                counts << 0;
            }
            last = *found;
        }
        ordinals[i] = last;
        ++counts[last];
    }
    // Each volume's header and cards placed by counting; only headers hold the name.
    QList<int> next(volumes.size());
    int rows = 0;
    for (int v = 0; v < volumes.size(); ++v) {
        // Points at the first card slot of the volume, one past its header.
        next[v] = rows + 1;
        rows += 1 + counts.at(v);
    }
    m_rows.resize(rows);
    // Headers must be written before the next loop, which moves the next values on. A group of -1
    // is what marks a row as a header everywhere else.
    for (int v = 0; v < volumes.size(); ++v)
        m_rows[next.at(v) - 1] = Row{-1, volumes.at(v), 0, 0, true};
    // The increment makes the following group of the same volume land one row lower, which keeps
    // list order within a volume.
    for (int i = 0; i < list.size(); ++i)
        m_rows[next[ordinals.at(i)]++].group = i;
    relayoutFrom(0);
}

// Recounts heights from the given row to the end and then the tops. Rows before it must already
// have valid heights and tops, because the tops continue from the row above.
void DuplicatePairListView::relayoutFrom(int row)
{
    // Content cards are measured when they come into view; until then they count with
    // their height as if their chips took one line, so no row is laid out off screen.
    for (int i = row; i < m_rows.size(); ++i) {
        Row &r = m_rows[i];
        // Drops the exact height found by an earlier paint, so the next paint that shows this row
        // measures it again.
        r.measured = false;
        r.height = rowHeight(i);
    }
    retopFrom(row);
}

// Turns heights into running tops and must be called after any height change, since rowAt relies
// on ascending tops. A header of 32 followed by a closed content card of 120 gives tops 8 and 40,
// and the next row starts at 160.
void DuplicatePairListView::retopFrom(int row)
{
    int top = row > 0 ? m_rows.at(row - 1).top + m_rows.at(row - 1).height : kRowGap;
    for (int i = row; i < m_rows.size(); ++i) {
        m_rows[i].top = top;
        top += m_rows.at(i).height;
    }
    updateScrollBar();
    viewport()->update();
}

// Works from counts alone, without measuring text. The gap below a card is part of its row's
// height, so the frame drawn by partsOfRow is 8 pixels shorter than the row.
int DuplicatePairListView::rowHeight(int row) const
{
    const Row &r = m_rows.at(row);
    if (r.group < 0)
        return kHeaderHeight;
    const FolderPairGroup &group = groups().at(r.group);
    // This is exact, as these cards have no wrapping part: two pairs give 20 + 28 + 6 + 160 + 8 =
    // 222.
    if (m_tab == ReviewTab::SameFolder)
        return 2 * kPad + 28 + 6 + int(group.pairs.size()) * kPairRowHeight + kRowGap;
    // A closed card counts 20 + 32 + 6 + 22 + 6 + 26 + 8 = 120. Opened with three pairs it gains 4
    // + 108 + 4 + 6 = 122. If the chips wrap, paintEvent corrects the figure.
    int height = 2 * kPad + kFolderRowHeight + 6 + kExpanderHeight + 6 + kChipHeight + kRowGap;
    if (isExpanded(group))
        height += 4 + int(group.pairs.size()) * kCommonRowHeight + 4 + 6;
    return height;
}

// Must agree with the look-up by key in partsOfRow; otherwise a card would be counted closed but
// drawn open, or the reverse.
bool DuplicatePairListView::isExpanded(const FolderPairGroup &group) const
{
    // Few groups are open at once: no key is built for the others.
    for (const QString &key : m_screen->expandedGroups())
        if (isKeyOfGroup(group, key))
            return true;
    return false;
}

// The range ends where the last row meets the viewport's bottom, and is zero when all rows fit.
// Setting it also pulls a scroll position that is now too large back into range.
void DuplicatePairListView::updateScrollBar()
{
    const int total = m_rows.isEmpty() ? 0 : m_rows.last().top + m_rows.last().height;
    verticalScrollBar()->setRange(0, qMax(0, total - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(kListKeyStep);
}

// Answers viewport coordinates, unlike the rows' tops and the rectangles of partsOfRow, which
// count from the start of the content.
QRect DuplicatePairListView::rowRect(int row) const
{
    const Row &r = m_rows.at(row);
    return QRect(0, r.top - verticalScrollBar()->value(), viewport()->width(), r.height);
}

// Takes a viewport y and finds the last row that starts at or above it. With tops 8, 40 and 160, a
// content y of 45 stops the search at 160 and one step back gives row 1. The gap above the first
// row and the space below the last answer -1.
int DuplicatePairListView::rowAt(int y) const
{
    const int content = y + verticalScrollBar()->value();
    auto it = std::upper_bound(
        m_rows.cbegin(), m_rows.cend(), content, [](int value, const Row &r) { return value < r.top; });
    if (it == m_rows.cbegin())
        return -1;
    --it;
    if (content >= it->top + it->height)
        return -1;
    return int(it - m_rows.cbegin());
}

// Describes a row as a flat list of parts, built anew for painting, presses and tooltips alike, so
// what is drawn and what reacts cannot drift apart. The order matters: later parts are painted
// over earlier ones, and hits are searched from the end.
QList<CardPart> DuplicatePairListView::partsOfRow(int row) const
{
    // Laid out in content coordinates; the painter and presses shift by the scroll.
    QList<CardPart> parts;
    const Row &r = m_rows.at(row);
    const int left = kSide;
    // Below this minimum the card no longer shrinks and runs out of a very narrow viewport.
    const int width = qMax(200, viewport()->width() - 2 * kSide);
    const QFont base = font();
    if (r.group < 0) {
        CardPart header;
        header.role = CardPart::Role::VolumeHeader;
        header.rect = QRect(left, r.top, width, kHeaderHeight);
        header.text = r.volume;
        parts << header;
        return parts;
    }
    const FolderPairGroup &group = groups().at(r.group);
    const QString key = decisionKeyOfGroup(group);
    CardPart frame;
    frame.role = CardPart::Role::Frame;
    parts << frame; // its rect is set once the card's height is known
    const int inner = left + kPad;
    const int innerWidth = width - 2 * kPad;
    int y = r.top + kPad;
    const QFontMetrics small(fontOf(base, 12));
    const QString summary = summaryOf(group);
    const int summaryWidth = small.horizontalAdvance(summary) + 12;

    if (m_tab == ReviewTab::Content) {
        const QString choice = m_screen->decisionFor(key);
        const QString vs = QStringLiteral("  vs");
        const int vsWidth = small.horizontalAdvance(vs) + 8;
        // The two folder units share what the summary and the "vs" leave over. With 900 inside,
        // 120 for the summary and 30 for the "vs", each gets 375, but never less than 120.
        const int unit = qMax(120, (innerWidth - summaryWidth - vsWidth) / 2);
        // Captures y by reference, so both calls have to come before y moves on to the expander
        // line.
        const auto folderUnit = [&](int x, const QString &folder, const QString &other, qint64 count, qint64 otherCount,
                                    bool kept) {
            // The 56 pixels kept free hold the two 24 pixel buttons, placed 4 and 30 pixels after
            // the box.
            const int boxWidth = unit - 2 * 28;
            CardPart box;
            box.role = CardPart::Role::FolderBox;
            box.rect = QRect(x, y, boxWidth, kFolderRowHeight);
            box.value = folder;
            box.kept = kept;
            parts << box;
            int labelRight = box.rect.right() - 6;
            // A negative count means there is no number to show, and the label then takes that
            // room too.
            if (count >= 0) {
                CardPart counted;
                counted.role = CardPart::Role::Count;
                counted.text = tr8("· ") + QString::number(count) + tr8(" file");
                // Stands out on the side with more files: with 120 files against 15 only the 120
                // is amber and bold, and equal counts leave both faint. The painter picks the
                // colour by the bold flag.
                counted.value = otherCount < count ? QStringLiteral("amber") : QStringLiteral("faint");
                counted.bold = otherCount < count;
                const int w = QFontMetrics(fontOf(base, 12, true)).horizontalAdvance(counted.text) + 6;
                counted.rect = QRect(labelRight - w, y, w, kFolderRowHeight);
                counted.tooltip = tr8("File totali in questa cartella (non solo i doppioni)");
                parts << counted;
                // Moves the label's right edge in front of the count, so a long folder name is
                // elided before it reaches the number.
                labelRight -= w + 4;
            }
            CardPart label;
            label.role = CardPart::Role::Text;
            label.text = folderLabel(folder, other);
            label.tooltip = folder;
            label.kept = kept;
            label.bold = true;
            // Starts 28 pixels in, behind the folder symbol that the painter draws into the box.
            label.rect = QRect(x + 28, y, qMax(10, labelRight - x - 28), kFolderRowHeight);
            parts << label;
            CardPart open;
            open.role = CardPart::Role::OpenFolder;
            open.value = folder;
            open.tooltip = tr8("Apri nel file manager");
            open.rect = QRect(x + boxWidth + 4, y + 4, 24, 24);
            parts << open;
            CardPart pin;
            pin.role = CardPart::Role::Pin;
            pin.value = folder;
            // Compared by folder path, so the same folder shows as pinned on all cards it occurs
            // in.
            pin.kept = m_screen->folderToEmpty() == folder;
            pin.tooltip = pin.kept ? tr8("Cartella da svuotare — clicca per annullare")
                                   : tr8("Imposta come cartella da svuotare: le coppie che la coinvolgono terranno "
                                         "di default l'altra cartella");
            pin.rect = QRect(x + boxWidth + 30, y + 4, 24, 24);
            parts << pin;
        };
        folderUnit(inner, group.folderA, group.folderB, group.folderAFileCount, group.folderBFileCount,
            choice == pairChoice::a);
        CardPart vsPart;
        vsPart.role = CardPart::Role::FaintText;
        vsPart.text = vs;
        vsPart.rect = QRect(inner + unit, y, vsWidth, kFolderRowHeight);
        parts << vsPart;
        // The same call with the sides swapped, so that labels and counts are again worked out
        // against the other folder.
        folderUnit(inner + unit + vsWidth, group.folderB, group.folderA, group.folderBFileCount, group.folderAFileCount,
            choice == pairChoice::b);
        CardPart sum;
        sum.role = CardPart::Role::Text;
        sum.text = summary;
        sum.rect = QRect(inner + innerWidth - summaryWidth, y, summaryWidth, kFolderRowHeight);
        parts << sum;
        y += kFolderRowHeight + 6;

        const bool expanded = m_screen->expandedGroups().contains(key);
        CardPart expander;
        expander.role = CardPart::Role::Expander;
        expander.text = (expanded ? tr8("▲ Nascondi i ") : tr8("▼ Mostra i ")) + QString::number(group.pairCount)
            + tr8(" file in comune");
        expander.rect = QRect(inner, y, small.horizontalAdvance(expander.text) + 12, kExpanderHeight);
        parts << expander;
        y += kExpanderHeight + 6;

        if (expanded) {
            // Room for the dark box, which reaches 4 pixels above the first pair row and 4 below
            // the last.
            y += 4;
            for (int i = 0; i < group.pairs.size(); ++i) {
                const DuplicatePair &pair = group.pairs.at(i);
                CardPart rowPart;
                // Goes in before the thumb and texts of its line, so they lie on top. The texts do
                // not react to a press, which then falls through to this row and opens the
                // preview.
                rowPart.role = CardPart::Role::PairRow;
                rowPart.pair = i;
                rowPart.rect = QRect(inner, y, innerWidth, kCommonRowHeight);
                rowPart.tooltip = tr8("Clicca per anteprima");
                parts << rowPart;
                CardPart thumb;
                thumb.role = CardPart::Role::Thumb;
                thumb.pair = i;
                thumb.value = pair.hash;
                thumb.rect = QRect(inner + 6, y + 4, kSmallThumb, kSmallThumb);
                parts << thumb;
                const QString size = formatSize1024(pair.size);
                const int sizeWidth = small.horizontalAdvance(size) + 12;
                CardPart name;
                name.role = CardPart::Role::Text;
                name.text = pair.name;
                // The 26 is made of 6 before the thumb, 8 after it and 12 before the size, so a
                // long name ends short of the size column.
                name.rect = QRect(
                    inner + 6 + kSmallThumb + 8, y, innerWidth - kSmallThumb - 26 - sizeWidth, kCommonRowHeight);
                parts << name;
                CardPart sizePart;
                sizePart.role = CardPart::Role::FaintText;
                sizePart.text = size;
                sizePart.rect = QRect(inner + innerWidth - sizeWidth, y, sizeWidth, kCommonRowHeight);
                parts << sizePart;
                y += kCommonRowHeight;
            }
            y += 4 + 6;
        }

        QList<CardPart> chips;
        const auto chip = [&](const QString &text, const QString &value) {
            CardPart c;
            c.role = CardPart::Role::Chip;
            c.text = text;
            c.value = value;
            // A struck chip is a choice that would touch a photos library. It is never shown as
            // kept, its tooltip tells why, and a press brings a notice in place of a decision.
            c.struck = m_screen->choiceHitsPhotosLibrary(group, value);
            c.kept = !c.struck && choice == value;
            if (c.struck)
                c.tooltip = currentTexts().photosLibraryFileHintText();
            chips << c;
        };
        chip(tr8("✓ Mantieni ") + folderLabel(group.folderA, group.folderB), pairChoice::a);
        chip(tr8("✓ Mantieni ") + folderLabel(group.folderB, group.folderA), pairChoice::b);
        chip(tr8("= Mantieni entrambe"), pairChoice::both);
        chip(tr8("✕ Elimina entrambe"), pairChoice::neither);
        // Measured in the bold font although only the kept chip is bold, so widths and line breaks
        // stay the same when the choice moves. The returned height is what can differ from the
        // single line that rowHeight assumes.
        y += wrapChips(parts, chips, QFontMetrics(fontOf(base, 12, true)), inner, y, innerWidth);
    } else {
        // Both copies lie in one folder here, so folderA alone names the card.
        CardPart folder;
        folder.role = CardPart::Role::Text;
        folder.text = group.folderA;
        folder.tooltip = group.folderA;
        folder.rect = QRect(inner + 24, y, innerWidth - 24 - 30 - summaryWidth, 28);
        parts << folder;
        CardPart open;
        open.role = CardPart::Role::OpenFolder;
        open.value = group.folderA;
        open.tooltip = tr8("Apri nel file manager");
        open.rect = QRect(folder.rect.right() + 4, y + 2, 24, 24);
        parts << open;
        CardPart sum;
        sum.role = CardPart::Role::Text;
        sum.text = summary;
        sum.rect = QRect(inner + innerWidth - summaryWidth, y, summaryWidth, 28);
        parts << sum;
        y += 28 + 6;
        for (int i = 0; i < group.pairs.size(); ++i) {
            const DuplicatePair &pair = group.pairs.at(i);
            // Here each pair has its own decision and key, while a content card has one decision
            // for the whole group.
            const QString choice = m_screen->decisionFor(decisionKeyOfPair(group, pair));
            CardPart thumb;
            thumb.role = CardPart::Role::Thumb;
            thumb.pair = i;
            thumb.value = pair.hash;
            thumb.tooltip = tr8("Clicca per anteprima");
            thumb.rect = QRect(inner, y + 4, kPairThumb, kPairThumb);
            parts << thumb;
            const int namesLeft = inner + kPairThumb + 12;
            const int namesWidth = innerWidth - kPairThumb - 12 - kPairChipsWidth - 12;
            // Name, arrow, name and size take four lines of 18, together the 72 pixels of the
            // thumb beside them.
            const auto nameLink = [&](const QString &path, int line) {
                CardPart link;
                link.role = CardPart::Role::NameLink;
                const QString last = lastPathComponent(path);
                // A path without a last component would leave an empty link, so the pair's name
                // stands in.
                link.text = last.isEmpty() ? pair.name : last;
                link.value = path;
                link.pair = i;
                link.tooltip = tr8("Apri con app predefinita");
                link.rect = QRect(namesLeft, y + 4 + line * 18, namesWidth, 18);
                parts << link;
            };
            nameLink(pair.pathA, 0);
            CardPart arrow;
            arrow.role = CardPart::Role::FaintText;
            arrow.text = tr8("↔");
            arrow.rect = QRect(namesLeft, y + 4 + 18, 20, 18);
            parts << arrow;
            nameLink(pair.pathB, 2);
            CardPart size;
            size.role = CardPart::Role::FaintText;
            size.text = formatSize1024(pair.size);
            size.rect = QRect(namesLeft, y + 4 + 54, namesWidth, 18);
            parts << size;
            // The three lines start 4, 29 and 54 pixels down and the last chip ends at 76, inside
            // the row of 80.
            const auto chip = [&](const QString &text, const QString &value, int line) {
                CardPart c;
                c.role = CardPart::Role::Chip;
                c.text = text;
                c.value = value;
                c.pair = i;
                // There is no chip for keeping both: that state shows as no lit chip, and is
                // reached by pressing the lit one again.
                c.kept = choice == value;
                c.rect = QRect(inner + innerWidth - kPairChipsWidth, y + 4 + line * (kPairChipHeight + 3),
                    kPairChipsWidth, kPairChipHeight);
                parts << c;
            };
            const QString lastA = lastPathComponent(pair.pathA);
            const QString lastB = lastPathComponent(pair.pathB);
            chip(tr8("✓ ") + (lastA.isEmpty() ? tr8("Copia A") : lastA), pairChoice::a, 0);
            chip(tr8("✓ ") + (lastB.isEmpty() ? tr8("Copia B") : lastB), pairChoice::b, 1);
            chip(tr8("✕ Elimina entrambe"), pairChoice::neither, 2);
            y += kPairRowHeight;
        }
    }
    // The frame has to stay the first part: it is painted below the others, and paintEvent reads
    // the card's exact height from it.
    parts.first().rect = QRect(left, r.top, width, y - r.top + kPad);
    return parts;
}

// Paints only the rows in view, and on the way measures content cards and collects the pictures
// still loading. Both results are applied after the loop, so tops do not shift while rows are
// being drawn.
void DuplicatePairListView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    const int offset = verticalScrollBar()->value();
    const std::shared_ptr<ReviewImages> &images = m_screen->findings().services.images;
    QSet<QUrl> wanted;
    const QFont base = font();
    if (m_rows.isEmpty() && m_tab == ReviewTab::SameFolder) {
        p.setPen(reviewlook::grey);
        p.setFont(fontOf(base, 14));
        p.drawText(viewport()->rect(), Qt::AlignCenter, currentTexts().noRenamedCopiesFoundText());
    }
    // rowAt answers -1 in the gap above the first row and for an empty list; painting then starts
    // at row 0.
    const int first = qMax(0, rowAt(0));
    int firstMismatch = -1;
    for (int row = first; row < m_rows.size(); ++row) {
        const Row &r = m_rows.at(row);
        if (r.top - offset > viewport()->height())
            break;
        p.save();
        // The parts are in content coordinates, so the painter is moved rather than each
        // rectangle. The restore at the end of the row undoes it before the next one.
        p.translate(0, -offset);
        const QList<CardPart> parts = partsOfRow(row);
        // Each card is measured once after a relayout. The flag is set even if the height was
        // right, so the repaint started by retopFrom does not measure the same rows again and the
        // updates come to an end.
        if (r.group >= 0 && !r.measured) {
            const int exact = parts.constFirst().rect.height() + kRowGap;
            m_rows[row].measured = true;
            if (exact != r.height) {
                m_rows[row].height = exact;
                // Only the topmost corrected row is kept, as everything below it is placed anew
                // from there.
                if (firstMismatch < 0)
                    firstMismatch = row;
            }
        }
        for (const CardPart &part : parts) {
            const QRect &rc = part.rect;
            switch (part.role) {
            case CardPart::Role::Frame:
                p.setPen(reviewlook::border);
                p.setBrush(reviewlook::face);
                p.drawRoundedRect(rc.adjusted(0, 0, -1, -1), 8, 8);
                break;
            case CardPart::Role::VolumeHeader: {
                const QIcon &disk = m_icons.of(*this, QStyle::SP_DriveHDIcon);
                disk.paint(&p, QRect(rc.left(), rc.top() + 6, 20, 20));
                p.setPen(reviewlook::text);
                p.setFont(fontOf(base, 14, true));
                p.drawText(rc.adjusted(28, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                    p.fontMetrics().elidedText(part.text, Qt::ElideRight, rc.width() - 28));
                break;
            }
            case CardPart::Role::FolderBox: {
                const QColor edge = part.kept ? reviewlook::green : reviewlook::border;
                QColor tint = reviewlook::green;
                tint.setAlpha(40);
                p.setPen(edge);
                // The kept side gets a faint green filling; the other is only outlined, so the
                // card's face shows through.
                p.setBrush(part.kept ? QBrush(tint) : Qt::NoBrush);
                p.drawRoundedRect(rc.adjusted(0, 0, -1, -1), 6, 6);
                // An open folder: a tab and a slanted front.
                const QColor ink = part.kept ? reviewlook::green : reviewlook::grey;
                const QRect icon(rc.left() + 7, rc.top() + 9, 16, 13);
                p.setPen(ink);
                p.setBrush(Qt::NoBrush);
                QPainterPath folder;
                folder.moveTo(icon.bottomLeft());
                folder.lineTo(icon.left(), icon.top());
                folder.lineTo(icon.left() + 6, icon.top());
                folder.lineTo(icon.left() + 8, icon.top() + 3);
                folder.lineTo(icon.right() - 2, icon.top() + 3);
                folder.lineTo(icon.right() - 2, icon.top() + 6);
                folder.moveTo(icon.left(), icon.bottom());
                folder.lineTo(icon.left() + 4, icon.top() + 6);
                folder.lineTo(icon.right() + 1, icon.top() + 6);
                folder.lineTo(icon.right() - 3, icon.bottom());
                folder.closeSubpath();
                p.drawPath(folder);
                break;
            }
            case CardPart::Role::Text:
            case CardPart::Role::FaintText: {
                const bool faint = part.role == CardPart::Role::FaintText;
                p.setPen(part.kept ? reviewlook::green : faint ? reviewlook::faint : reviewlook::text);
                // Demi-bold is passed as a weight, since the bold flag would give the heavier
                // bold.
                p.setFont(fontOf(base, faint ? 12 : 13, false, part.bold ? QFont::DemiBold : -1));
                p.drawText(rc, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                    p.fontMetrics().elidedText(part.text, Qt::ElideRight, rc.width()));
                break;
            }
            case CardPart::Role::Count:
                p.setPen(part.bold ? reviewlook::amber : reviewlook::faint);
                p.setFont(fontOf(base, 12, part.bold));
                p.drawText(rc, Qt::AlignVCenter | Qt::AlignRight, part.text);
                break;
            case CardPart::Role::OpenFolder:
                m_icons.of(*this, QStyle::SP_DirOpenIcon).paint(&p, rc.adjusted(3, 3, -3, -3));
                break;
            case CardPart::Role::Pin: {
                const QColor ink = part.kept ? reviewlook::orange : reviewlook::grey;
                p.setPen(QPen(ink, 1.5));
                p.setBrush(part.kept ? QBrush(ink) : Qt::NoBrush);
                p.drawEllipse(QRect(rc.center().x() - 5, rc.top() + 4, 10, 10));
                p.drawLine(rc.center().x(), rc.top() + 14, rc.center().x(), rc.bottom() - 3);
                break;
            }
            case CardPart::Role::Expander:
                p.setPen(reviewlook::grey);
                p.setFont(fontOf(base, 12));
                p.drawText(rc, Qt::AlignVCenter | Qt::AlignLeft, part.text);
                break;
            case CardPart::Role::PairRow:
                // One box is drawn behind all pair rows, together with the first. Drawing it with
                // a later row would cover the rows already painted.
                if (part.pair == 0) {
                    const int count = int(groups().at(r.group).pairs.size());
                    p.setPen(Qt::NoPen);
                    p.setBrush(reviewlook::darkBox);
                    p.drawRoundedRect(QRect(rc.left(), rc.top() - 4, rc.width(), count * kCommonRowHeight + 8), 6, 6);
                }
                break;
            case CardPart::Role::Thumb: {
                QImage image;
                // Failed is the starting state, so an empty hash or a missing image service ends
                // in the file icon without a separate branch.
                ReviewImages::State state = ReviewImages::State::Failed;
                if (!part.value.isEmpty() && images) {
                    const QUrl url = thumbUrl(part.value);
                    // The size passed is twice the thumb's longer side: 56 for a small thumb and
                    // 144 for a pair thumb.
                    state = images->fetch(this, url, qMax(rc.width(), rc.height()) * 2, &image);
                    // Only pictures still loading are noted; those already there need no repaint
                    // on arrival.
                    if (state == ReviewImages::State::Loading)
                        wanted.insert(url);
                }
                if (state == ReviewImages::State::Ready) {
                    QPainterPath clip;
                    clip.addRoundedRect(QRectF(rc), 4, 4);
                    // The rounded clip must end with this picture, or it would cut off the parts
                    // painted after it.
                    p.save();
                    p.setClipPath(clip);
                    drawCover(p, rc, image);
                    p.restore();
                } else {
                    p.setPen(Qt::NoPen);
                    p.setBrush(reviewlook::darkBox.lighter(130));
                    p.drawRoundedRect(rc, 4, 4);
                    if (state == ReviewImages::State::Failed) {
                        const QIcon &icon = m_icons.of(*this, QStyle::SP_FileIcon);
                        const int s = qMin(rc.width(), rc.height()) * 2 / 3;
                        icon.paint(&p, QRect(rc.center() - QPoint(s / 2, s / 2), QSize(s, s)));
                    }
                }
                break;
            }
            case CardPart::Role::NameLink: {
                QFont f = fontOf(base, 13);
                f.setUnderline(true);
                p.setFont(f);
                p.setPen(reviewlook::text);
                p.drawText(rc, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                    p.fontMetrics().elidedText(part.text, Qt::ElideMiddle, rc.width()));
                break;
            }
            case CardPart::Role::Chip: {
                const QColor colour = choiceColour(part.value);
                QFont f = fontOf(base, 12, part.kept);
                f.setStrikeOut(part.struck);
                p.setFont(f);
                if (part.kept) {
                    QColor tint = colour;
                    tint.setAlpha(45);
                    p.setBrush(tint);
                    p.setPen(colour);
                } else {
                    p.setBrush(Qt::NoBrush);
                    p.setPen(reviewlook::border);
                }
                // The half pixel inset puts the one pixel outline on whole pixels, so it stays
                // sharp with antialiasing on.
                p.drawRoundedRect(QRectF(rc).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
                p.setPen(part.kept ? colour : reviewlook::faint);
                p.drawText(rc.adjusted(10, 0, -10, 0), Qt::AlignCenter | Qt::TextSingleLine,
                    p.fontMetrics().elidedText(part.text, Qt::ElideRight, rc.width() - 20));
                break;
            }
            }
        }
        p.restore();
    }
    // Replaces the set from the last paint, and keepOnly then tells the service which requests
    // this view still has a use for. Rows that scrolled away drop out of both.
    m_wanted = wanted;
    if (images)
        images->keepOnly(this, wanted);
    // Rows that came into view with other heights than counted move what follows.
    if (firstMismatch >= 0)
        retopFrom(firstMismatch);
}

// A new width can wrap the chips differently and a new height changes the scroll range, so all
// measured heights are given up.
void DuplicatePairListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayoutFrom(0);
}

// Cached icons belong to the old style; they are fetched again at the next paint.
void DuplicatePairListView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::StyleChange)
        m_icons.clear();
    QAbstractScrollArea::changeEvent(event);
}

// Takes the focus only the first time, so the arrow keys work at once but later showings leave the
// focus where the user put it.
void DuplicatePairListView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        setFocus(Qt::OtherFocusReason);
    }
}

// Finds the pressed part by laying the row out again and searching from the topmost part down.
// Nothing is changed here directly; the screen reports back through onChanged.
void DuplicatePairListView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton)
        return;
    const int row = rowAt(event->position().toPoint().y());
    // Gaps and volume headers have nothing to press.
    if (row < 0 || m_rows.at(row).group < 0)
        return;
    // Adds the scroll offset, because the parts are in content coordinates.
    const QPoint at = event->position().toPoint() + QPoint(0, verticalScrollBar()->value());
    const QList<CardPart> parts = partsOfRow(row);
    // A copy, so it stays valid if a call into the screen replaces the lists.
    const FolderPairGroup group = groups().at(m_rows.at(row).group);
    const DuplicatesFindings &findings = m_screen->findings();
    const auto open = [&findings](const QString &path) {
        if (!path.isEmpty() && findings.services.openWithSystem)
            findings.services.openWithSystem(path);
    };
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        const CardPart &part = *it;
        if (!part.rect.contains(at))
            continue;
        switch (part.role) {
        case CardPart::Role::OpenFolder:
            open(part.value);
            return;
        case CardPart::Role::Pin:
            // A second press on the pinned folder takes the pin off again; pressing another folder
            // moves it there.
            if (m_screen->folderToEmpty() == part.value)
                m_screen->clearFolderToEmpty();
            else
                m_screen->setFolderToEmpty(part.value);
            return;
        case CardPart::Role::Expander:
            m_screen->toggleGroupExpanded(group);
            return;
        case CardPart::Role::PairRow:
        case CardPart::Role::Thumb: {
            const DuplicatePair &pair = group.pairs.at(part.pair);
            // Content pairs share one name in two folders, so the path is put together from folder
            // A. Same-folder pairs differ in name and carry their own paths; the first one is
            // shown.
            const QString path
                = m_tab == ReviewTab::Content ? group.folderA + QLatin1Char('/') + pair.name : pair.pathA;
            showDuplicatePreview(findings, pair.hash, path, isVideoName(pair.name), window());
            return;
        }
        case CardPart::Role::NameLink:
            open(part.value);
            return;
        case CardPart::Role::Chip:
            if (m_tab == ReviewTab::Content) {
                if (part.struck)
                    m_screen->showPhotosLibraryNotice();
                else
                    m_screen->setDecision(group, part.value);
            } else {
                const DuplicatePair &pair = group.pairs.at(part.pair);
                // Pressing a lit chip goes back to keeping both: with A kept, a press on A's chip
                // passes both, and a press on B's chip passes B.
                m_screen->setDecision(
                    group, part.kept ? pairChoice::both : part.value, pair, decisionKeyOfPair(group, pair));
            }
            return;
        // Texts, boxes and frames do not react, so the search goes on with the part below them.
        default:
            break;
        }
    }
}

void DuplicatePairListView::keyPressEvent(QKeyEvent *event)
{
    // The scroll state is handed over as plain values, so the shared key handling needs no
    // knowledge of this widget. It answers the new offset, or nothing if the key does not scroll.
    ListScroll scroll;
    scroll.attached = true;
    scroll.offset = verticalScrollBar()->value();
    scroll.minimum = verticalScrollBar()->minimum();
    scroll.maximum = verticalScrollBar()->maximum();
    scroll.visibleHeight = viewport()->height();
    if (const std::optional<int> to = scrollListByKey(*event, scroll)) {
        verticalScrollBar()->setValue(*to);
        event->accept();
        return;
    }
    // Lets the parent widget see keys that this list has no use for.
    event->ignore();
}

bool DuplicatePairListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int row = rowAt(help->pos().y());
        if (row >= 0) {
            const QPoint at = help->pos() + QPoint(0, verticalScrollBar()->value());
            const QList<CardPart> parts = partsOfRow(row);
            for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
                // A part without a tooltip lets the one below answer: over a pair's name the hint
                // of its row appears.
                if (it->rect.contains(at) && !it->tooltip.isEmpty()) {
                    // Turned into escaped text, so that a file name containing "<" is not read as
                    // markup.
                    QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(it->tooltip), viewport());
                    return true;
                }
            }
        }
        // Reached over empty space or parts without a hint; hides a tooltip left from the previous
        // place.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// Does the least work each kind of change needs: a decision repaints rows, an expansion moves
// rows, and changed lists start over.
void DuplicatePairListView::onChanged(const ReviewChange &change)
{
    switch (change.kind) {
    case ReviewChange::Kind::Decision: {
        // Only rows in view show a decision; a pair key begins with its group key.
        for (int row = qMax(0, rowAt(0)); row < m_rows.size(); ++row) {
            if (rowRect(row).top() > viewport()->height())
                break;
            const int group = m_rows.at(row).group;
            // A content decision carries the group's key and a same-folder decision the key of one
            // pair, so both forms are tested.
            if (group >= 0
                && (isKeyOfGroup(groups().at(group), change.key) || isPairKeyOfGroup(groups().at(group), change.key)))
                updateRow(row);
        }
        break;
    }
    case ReviewChange::Kind::Expanded: {
        // Groups of one key open together, wherever they are.
        int first = -1;
        for (int row = 0; row < m_rows.size(); ++row) {
            const int group = m_rows.at(row).group;
            if (group < 0 || !isKeyOfGroup(groups().at(group), change.key))
                continue;
            // The height goes back to the one-line count, and the next paint of the card corrects
            // it if its chips wrap.
            m_rows[row].measured = false;
            m_rows[row].height = rowHeight(row);
            if (first < 0)
                first = row;
        }
        // Tops are recounted once, from the first card that changed, however many share the key.
        if (first >= 0)
            retopFrom(first);
        break;
    }
    // The pins and kept sides are read from the screen during painting and no height depends on
    // them, so a repaint is enough.
    case ReviewChange::Kind::FolderToEmpty:
        viewport()->update();
        break;
    case ReviewChange::Kind::Lists:
        // Rows hold indexes into the old lists, so they must be rebuilt before the next paint or
        // press uses them.
        rebuild();
        break;
    default:
        break;
    }
}

// Repaints only the row's strip of the viewport; an index outside the rows is ignored.
void DuplicatePairListView::updateRow(int row)
{
    if (row >= 0 && row < m_rows.size())
        viewport()->update(rowRect(row));
}

} // namespace corvanta
