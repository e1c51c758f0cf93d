/*
 * Builds the home screen's whole widget tree once, in the constructor, and afterwards changes just
 * texts, visibility and widths. sync() is the single way in for state: it reads the controller and
 * its parts, chooses between the start-up view and the main view, then hands over to
 * syncMapColumn() and syncFileList() for the areas on show. Clicks go the other way, mostly
 * through the HomeCommands object, and leave the widgets as they are until the next sync(). Large
 * panes come from builders held in a process-wide registry, with a placeholder where none is
 * given. Spinner is a small animated widget that runs its timer while it is shown.
 */
#include "shell/home_layout.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimerEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/feature_tour.h"
#include "map/map_pins.h"
#include "shell/control_panel.h"
#include "shell/dashboard.h"
#include "shell/display_pins.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/home_warnings.h"
#include "shell/small_elements.h"
#include "shell/theme_palette.h"
#include "shell/thumbnail_loader.h"
#include "shell/unsafe_file_row.h"
#include "shell/warning_banners.h"
#include "texts/app_localizations.h"

namespace corvanta {

namespace {

// The literals are UTF-8 and need QString::fromUtf8 on the way to a label. sync() picks between
// exactly two entries, so a third would need a change there as well.
const char *const kStartupHints[2] = {
    "Indicizzare dischi di rete (NAS, cartelle condivise) è più lento di un disco locale: l'impronta di ogni file va "
    "calcolata leggendolo via rete. Con tante partizioni di rete, conviene farle partire una alla volta.",
    "Puoi sempre cambiare idea dopo: in Gestione Volumi puoi riconvertire un disco già indicizzato in disco Archivio o "
    "di Backup, senza doverlo riconnettere.",
};

// Width in pixels of the right pane while the map column stands beside it; without the map the
// pane takes the full width.
constexpr int kNarrowPaneWidth = 440;

// QLabel guesses the format by default, so a search text or volume label containing tags would be
// rendered as rich text. Fixing the format to plain shows such text as it was typed.
QLabel *plainLabel(QWidget *parent, const QString &text = QString())
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A one-pixel line in translucent white (alpha 30 of 255), so it lightens whatever ground lies
// under it.
QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,30);"));
    return line;
}

// The icon is a text character rather than a QIcon, which is why its colour is set through the
// palette's ButtonText role.
QToolButton *glyphButton(HomeIcon icon, const QColor &colour, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setText(iconGlyph(icon));
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, colour);
    b->setPalette(pal);
    return b;
}

QString orangeStyle()
{
    return QStringLiteral("color: %1;").arg(homeColours::orange().name());
}

} // namespace

// Created on the first call and shared by every HomeLayout. The reference is writable, and the
// layout reads it while constructing, so a builder registered later has no effect on a layout that
// already exists.
HomePaneBuilders &homePaneBuilders()
{
    static HomePaneBuilders builders;
    return builders;
}

// No timer starts here; showEvent() starts it, so a spinner built on a hidden page costs nothing.
Spinner::Spinner(int px, QWidget *parent)
    : QWidget(parent)
    , m_px(px)
{
    setFixedSize(px, px);
}

// Draws three quarters of a circle. Pen width and inset are the same value, which keeps the stroke
// inside the widget: at 36 px both are 3, leaving a 30 px square; at 18 px the division gives 1
// and the minimum of 2 applies. drawArc counts in sixteenths of a degree, and the negative start
// angle makes the arc turn clockwise.
void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(homeColours::accent(), qMax(2, m_px / 10), Qt::SolidLine, Qt::RoundCap));
    const int m = qMax(2, m_px / 10);
    p.drawArc(QRect(m, m, m_px - 2 * m, m_px - 2 * m), -m_angle * 16, 270 * 16);
}

// Each tick adds 12 degrees, so a full turn takes 30 ticks of 40 ms, about 1.2 seconds. The modulo
// keeps the angle within 0 to 359.
void Spinner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer) {
        m_angle = (m_angle + 12) % 360;
        update();
    }
}

// Show events can repeat without a hide between them, and a second startTimer would leave the
// first timer running with its id lost. An id of 0 means no timer.
void Spinner::showEvent(QShowEvent *)
{
    if (!m_timer)
        m_timer = startTimer(40);
}

// Resetting the id to 0 lets the next showEvent() start again. The angle is kept, so the arc goes
// on from where it stopped.
void Spinner::hideEvent(QHideEvent *)
{
    if (m_timer) {
        killTimer(m_timer);
        m_timer = 0;
    }
}

// The commands pointer is moved into the member here, so the body has to use m_commands; the
// parameter is empty by then.
HomeLayout::HomeLayout(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
    , m_commands(std::move(commands))
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("HomeLayout"));
    // A QWidget subclass does not paint a style sheet background without this attribute. The id
    // selector below keeps the colour from spreading to the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#HomeLayout { background: %1; }").arg(homeColours::screenGround().name()));

    m_startupView = buildStartupView();
    m_stack->addWidget(m_startupView);

    m_mainView = new QWidget(this);
    auto *column = new QVBoxLayout(m_mainView);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_panel = new ControlPanel(home, m_commands, m_mainView);
    column->addWidget(m_panel);
    m_banners = new WarningBanners(home, m_commands, m_mainView);
    column->addWidget(m_banners);
    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // m_mainView has to exist by now, because buildMapColumn() uses it as the parent.
    m_mapColumn = buildMapColumn();
    body->addWidget(m_mapColumn, 1);
    m_right = new QStackedWidget(m_mainView);
    m_browserPane = pane(homePaneBuilders().locationBrowser, QStringLiteral("locationBrowser"));
    m_detailPane = pane(homePaneBuilders().detailPanel, QStringLiteral("detailPanel"));
    m_listPane = buildFileListPane();
    // The order of these three calls must match the values of RightPane: sync() casts the enum
    // straight to the page index.
    m_right->addWidget(m_browserPane);
    m_right->addWidget(m_detailPane);
    m_right->addWidget(m_listPane);
    // Equal stretch with the map column; sync() overrides it by fixing the pane's width while the
    // map is shown.
    body->addWidget(m_right, 1);
    column->addLayout(body, 1);
    m_stack->addWidget(m_mainView);

    // Comes last because it touches the widgets built above, and fills in the texts they were
    // created without.
    sync();
}

HomeLayout::~HomeLayout() = default;

// An empty builder and a builder that returns null are treated alike: both give the placeholder,
// so callers can add the result to a layout without a check. The name is used for the
// placeholder's object name alone; a built widget keeps its own.
QWidget *HomeLayout::pane(const std::function<QWidget *(HomeController &, QWidget *)> &builder, const QString &name)
{
    if (builder) {
        if (QWidget *w = builder(m_home, this))
            return w;
    }
    // Until the owning work lands, a plain dark area stands in its place.
    auto *placeholder = new QLabel(this);
    placeholder->setObjectName(name + QStringLiteral("Placeholder"));
    placeholder->setAttribute(Qt::WA_StyledBackground);
    placeholder->setStyleSheet(QStringLiteral("background: %1;").arg(palette::css(palette::mapGround())));
    return placeholder;
}

// The two labels stay empty here, since sync() sets their texts and can repeat that in another
// language. The stretches at both ends centre the group vertically.
QWidget *HomeLayout::buildStartupView()
{
    auto *view = new QWidget(this);
    auto *outer = new QVBoxLayout(view);
    outer->addStretch(1);
    auto *spinner = new Spinner(36, view);
    outer->addWidget(spinner, 0, Qt::AlignHCenter);
    outer->addSpacing(16);
    m_startingUp = plainLabel(view);
    m_startingUp->setAlignment(Qt::AlignCenter);
    outer->addWidget(m_startingUp, 0, Qt::AlignHCenter);
    outer->addSpacing(28);
    m_hint = plainLabel(view);
    m_hint->setWordWrap(true);
    m_hint->setAlignment(Qt::AlignCenter);
    // The fixed width gives sync() a known width from which to work out the height of the wrapped
    // text.
    m_hint->setFixedWidth(420);
    m_hint->setStyleSheet(QStringLiteral("color: rgba(255,255,255,150);"));
    outer->addWidget(m_hint, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    return view;
}

QWidget *HomeLayout::buildMapColumn()
{
    auto *col = new QWidget(m_mainView);
    auto *v = new QVBoxLayout(col);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    m_mapStatusRow = new QWidget(col);
    // The height is fixed so that the strip keeps its place when syncMapColumn() hides the widgets
    // inside it; the map below does not jump.
    m_mapStatusRow->setFixedHeight(32);
    auto *row = new QHBoxLayout(m_mapStatusRow);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(6);
    row->addWidget(new IconLabel(HomeIcon::PhotoLibrary, homeColours::grey(), 14, m_mapStatusRow));
    m_mapStatus = new ElidedLabel(m_mapStatusRow);
    // The status text takes the spare width, so the unsafe count beside it keeps its natural size.
    row->addWidget(m_mapStatus, 1);
    m_mapUnsafe = plainLabel(m_mapStatusRow);
    m_mapUnsafe->setStyleSheet(orangeStyle());
    row->addWidget(m_mapUnsafe);
    v->addWidget(m_mapStatusRow);

    // The map panel and the backup overlay share one cell, the overlay on top.
    auto *cell = new QWidget(col);
    auto *grid = new QGridLayout(cell);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(pane(homePaneBuilders().mapPanel, QStringLiteral("mapPanel")), 0, 0);
    // Kept because sync() later places the first-scan tour in this same grid cell.
    m_mapCell = cell;
    m_backupOverlay = new QWidget(cell);
    m_backupOverlay->setObjectName(QStringLiteral("backupOverlay"));
    m_backupOverlay->setAttribute(Qt::WA_StyledBackground);
    m_backupOverlay->setStyleSheet(QStringLiteral("#backupOverlay { background: rgba(0,0,0,150); }"));
    auto *ov = new QVBoxLayout(m_backupOverlay);
    ov->addStretch(1);
    ov->addWidget(new Spinner(32, m_backupOverlay), 0, Qt::AlignHCenter);
    m_overlayText = plainLabel(m_backupOverlay);
    m_overlayText->setAlignment(Qt::AlignCenter);
    ov->addWidget(m_overlayText, 0, Qt::AlignHCenter);
    m_overlayStop = new QToolButton(m_backupOverlay);
    m_overlayStop->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Passing this as the context object drops the connection with the layout, so the lambda
    // cannot run on a destroyed one.
    connect(m_overlayStop, &QToolButton::clicked, this, [this] { corvanta::stopRunningJobs(m_home); });
    ov->addWidget(m_overlayStop, 0, Qt::AlignHCenter);
    ov->addStretch(1);
    grid->addWidget(m_backupOverlay, 0, 0);
    v->addWidget(cell, 1);
    return col;
}

// Builds all three shapes of the list up front: unsafe files, pins and empty. syncFileList() then
// just switches m_shapes between them, so scroll positions and child widgets survive a switch.
QWidget *HomeLayout::buildFileListPane()
{
    auto *paneWidget = new QWidget(this);
    auto *v = new QVBoxLayout(paneWidget);
    v->setContentsMargins(0, 0, 0, 0);
    m_shapes = new QStackedWidget(paneWidget);
    v->addWidget(m_shapes);

    // Each shape needs its own button, as a widget has one parent. The click toggles, yet works as
    // "back", because syncFileList() shows these buttons only while the unsafe filter is on. The
    // list lets one loop set every tooltip.
    auto backButton = [this](QWidget *parent) {
        QToolButton *b = glyphButton(HomeIcon::ArrowLeft, Qt::white, parent);
        connect(b, &QToolButton::clicked, this, [this] { m_commands->map().toggleShowOnlyUnsafe(); });
        m_backButtons.append(b);
        return b;
    };
    auto makeSafeButton = [this](QWidget *parent, HomeIcon icon) {
        auto *b = new QToolButton(parent);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // The button's text is glyph plus translated word and is rebuilt on each sync. The glyph
        // is kept as a property because it differs between the buttons that share that loop.
        b->setProperty("glyph", iconGlyph(icon));
        connect(b, &QToolButton::clicked, this, [this] { m_commands->safety().makeSafe(); });
        m_makeSafeButtons.append(b);
        return b;
    };

    // A. The unsafe-files list.
    m_unsafeShape = new QWidget(m_shapes);
    {
        auto *col = new QVBoxLayout(m_unsafeShape);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        auto *bar = new QWidget(m_unsafeShape);
        auto *row = new QHBoxLayout(bar);
        row->addWidget(backButton(bar));
        m_unsafeHeaderText = plainLabel(bar);
        m_unsafeHeaderText->setStyleSheet(orangeStyle());
        row->addWidget(m_unsafeHeaderText, 1);
        row->addWidget(makeSafeButton(bar, HomeIcon::Shield));
        col->addWidget(bar);
        // Created before the headings although it goes below them in the column: their last
        // spacing needs the width of its scroll bar.
        m_unsafeList = new UnsafeFilesList(m_home, thumbnailLoader(), m_unsafeShape);
        // The headings line up with the painted rows' columns.
        auto *heads = new QWidget(m_unsafeShape);
        auto *hr = new QHBoxLayout(heads);
        hr->setContentsMargins(0, 2, 0, 2);
        hr->setSpacing(0);
        hr->addSpacing(UnsafeFilesList::kLead);
        m_headName = plainLabel(heads);
        hr->addWidget(m_headName, 1);
        hr->addSpacing(8);
        m_headModified = plainLabel(heads);
        m_headModified->setFixedWidth(UnsafeFilesList::kDateWidth);
        hr->addWidget(m_headModified);
        m_headSize = plainLabel(heads);
        m_headSize->setFixedWidth(UnsafeFilesList::kSizeWidth);
        hr->addWidget(m_headSize);
        // The scroll bar narrows the rows but not the headings, so its width is added here;
        // without it the date and size headings would sit too far right.
        hr->addSpacing(UnsafeFilesList::kEndWidth + m_unsafeList->verticalScrollBar()->sizeHint().width());
        col->addWidget(heads);
        col->addWidget(divider(m_unsafeShape));
        col->addWidget(m_unsafeList, 1);
    }
    m_shapes->addWidget(m_unsafeShape);

    // B. The pins view.
    m_pinsShape = new QWidget(m_shapes);
    {
        auto *col = new QVBoxLayout(m_pinsShape);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        // Holds the selection bar and the two status groups, so that syncFileList() can collapse
        // the whole header when neither is wanted.
        m_pinsHeader = new QWidget(m_pinsShape);
        auto *hv = new QVBoxLayout(m_pinsHeader);
        hv->setContentsMargins(0, 0, 0, 0);
        hv->setSpacing(0);

        m_selectionBar = new QWidget(m_pinsHeader);
        m_selectionBar->setObjectName(QStringLiteral("selectionBar"));
        m_selectionBar->setAttribute(Qt::WA_StyledBackground);
        m_selectionBar->setStyleSheet(
            QStringLiteral("#selectionBar { background: %1; }").arg(palette::css(palette::selectionBar())));
        auto *sr = new QHBoxLayout(m_selectionBar);
        QToolButton *close = glyphButton(HomeIcon::Close, Qt::white, m_selectionBar);
        connect(close, &QToolButton::clicked, this, [this] { m_commands->clearFileSelection(); });
        sr->addWidget(close);
        m_selectionText = plainLabel(m_selectionBar);
        sr->addWidget(m_selectionText, 1);
        m_removeButton = new QToolButton(m_selectionBar);
        m_removeButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
        connect(m_removeButton, &QToolButton::clicked, this, [this] { m_commands->safety().deleteSelectedFiles(); });
        sr->addWidget(m_removeButton);
        hv->addWidget(m_selectionBar);

        // The status group and the unsafe group share this row with equal stretch. Their
        // visibility conditions are opposite on showOnlyUnsafe(), so at most one of them takes the
        // space.
        auto *groups = new QWidget(m_pinsHeader);
        auto *gr = new QHBoxLayout(groups);
        gr->setContentsMargins(8, 4, 8, 4);
        m_statusGroup = new QWidget(groups);
        auto *sg = new QHBoxLayout(m_statusGroup);
        sg->setContentsMargins(0, 0, 0, 0);
        sg->addWidget(new IconLabel(HomeIcon::PhotoLibrary, homeColours::grey(), 14, m_statusGroup));
        m_listStatus = new ElidedLabel(m_statusGroup);
        sg->addWidget(m_listStatus, 1);
        m_listUnsafe = plainLabel(m_statusGroup);
        m_listUnsafe->setStyleSheet(orangeStyle());
        sg->addWidget(m_listUnsafe);
        gr->addWidget(m_statusGroup, 1);
        m_unsafeGroup = new QWidget(groups);
        auto *ug = new QHBoxLayout(m_unsafeGroup);
        ug->setContentsMargins(0, 0, 0, 0);
        ug->addWidget(backButton(m_unsafeGroup));
        ug->addWidget(new IconLabel(HomeIcon::Warning, homeColours::orange(), 16, m_unsafeGroup));
        m_unsafeGroupText = plainLabel(m_unsafeGroup);
        m_unsafeGroupText->setStyleSheet(orangeStyle());
        ug->addWidget(m_unsafeGroupText);
        ug->addStretch(1);
        m_unsafeMakeSafe = makeSafeButton(m_unsafeGroup, HomeIcon::Build);
        ug->addWidget(m_unsafeMakeSafe);
        gr->addWidget(m_unsafeGroup, 1);
        hv->addWidget(groups);
        col->addWidget(m_pinsHeader);
        col->addWidget(divider(m_pinsShape));
        m_dashboard = new StatCardsRow(m_home, m_commands, m_pinsShape);
        col->addWidget(m_dashboard);
        col->addWidget(pane(homePaneBuilders().fileGrid, QStringLiteral("fileGrid")), 1);
    }
    m_shapes->addWidget(m_pinsShape);

    // C. Nothing to show.
    m_emptyShape = new QWidget(m_shapes);
    {
        auto *col = new QVBoxLayout(m_emptyShape);
        col->setContentsMargins(0, 0, 0, 0);
        m_emptyBackBar = new QWidget(m_emptyShape);
        auto *br = new QHBoxLayout(m_emptyBackBar);
        br->addWidget(backButton(m_emptyBackBar));
        br->addStretch(1);
        col->addWidget(m_emptyBackBar);
        col->addStretch(1);
        m_emptyIcon = plainLabel(m_emptyShape);
        QFont big = m_emptyIcon->font();
        big.setPixelSize(56);
        m_emptyIcon->setFont(big);
        m_emptyIcon->setStyleSheet(QStringLiteral("color: rgba(255,255,255,60);"));
        col->addWidget(m_emptyIcon, 0, Qt::AlignHCenter);
        // Takes turns with the large icon: each branch of the empty state shows one and hides the
        // other.
        m_emptySpinner = new Spinner(18, m_emptyShape);
        col->addWidget(m_emptySpinner, 0, Qt::AlignHCenter);
        m_emptyText = plainLabel(m_emptyShape);
        m_emptyText->setAlignment(Qt::AlignCenter);
        m_emptyText->setWordWrap(true);
        m_emptyText->setStyleSheet(QStringLiteral("color: rgba(255,255,255,150);"));
        col->addWidget(m_emptyText);
        col->addStretch(1);
    }
    m_shapes->addWidget(m_emptyShape);
    return paneWidget;
}

// Works as the retranslation because the translated texts of this widget are set in sync() and its
// helpers, not while building.
void HomeLayout::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        sync();
    QWidget::changeEvent(event);
}

bool HomeLayout::showsStartupView() const
{
    return m_stack->currentWidget() == m_startupView;
}

// isHidden() reads the widget's own flag, whereas isVisible() is also false while a parent is
// hidden. The answer therefore holds before the window is shown.
bool HomeLayout::showsMapColumn() const
{
    return !m_mapColumn->isHidden();
}

// Gives 440 beside the map and -1 when the pane is free to take the full width.
int HomeLayout::rightPaneWidth() const
{
    return showsMapColumn() ? m_right->maximumWidth() : -1;
}

// The shape is checked too, since the dashboard keeps its own flag from the last pins pass while
// another shape is in front.
bool HomeLayout::showsDashboard() const
{
    return m_shape == ListShape::Pins && !m_dashboard->isHidden();
}

bool HomeLayout::showsBackupOverlay() const
{
    return !m_backupOverlay->isHidden();
}

// The text set by the last pass that ended in the empty shape; it stays when another shape comes
// to the front.
QString HomeLayout::emptyMessage() const
{
    return m_emptyText->text();
}

// The unsafe label already begins with its dot, so the parts join as "status · 3 non ancora
// salvati"; with a hidden label just the status remains.
QString HomeLayout::mapStatusLine() const
{
    return m_mapStatus->text() + (m_mapUnsafe->isHidden() ? QString() : QLatin1Char(' ') + m_mapUnsafe->text());
}

QString HomeLayout::selectionText() const
{
    return m_selectionBar->isHidden() ? QString() : m_selectionText->text();
}

// The singular is used for exactly 1: "1 non ancora salvato", but "0 non ancora salvati" and "5
// non ancora salvati".
QString HomeLayout::unsafeCountText() const
{
    const qint64 n = m_home.map().unsafeFileCount();
    return QString::number(n) + QStringLiteral(" non ancora ")
        + (n == 1 ? QStringLiteral("salvato") : QStringLiteral("salvati"));
}

// Can be called at any time and any number of times: it derives everything from the current state.
// During start-up it returns early, leaving the panel, the banners and the panes untouched until
// the start-up is complete.
void HomeLayout::sync()
{
    const AppLocalizations &t = AppLocalizations::of(this);
    if (!m_home.startupComplete()) {
        m_stack->setCurrentWidget(m_startupView);
        m_startingUp->setText(t.startingUpText());
        // Every index other than 1 gives the first hint, so the array cannot be read out of range.
        m_hint->setText(QString::fromUtf8(kStartupHints[m_home.startupHintIndex() == 1 ? 1 : 0]));
        // The stacked layout does not pass height-for-width on, so the wrapped hint sets its own.
        m_hint->setFixedHeight(m_hint->heightForWidth(m_hint->width()));
        return;
    }
    m_stack->setCurrentWidget(m_mainView);
    m_panel->sync();
    m_banners->sync();

    const MapPart &map = m_home.map();
    // A running first scan brings the map column up even when the map panel is switched off, but
    // an open location browser hides it in both cases.
    const bool mapColumn = (map.showMapPanel() || m_home.volumes().firstScanRunning()) && !m_home.browserOpen();
    m_mapColumn->setVisible(mapColumn);
    const bool firstScan = m_home.volumes().firstScanRunning();
    // The pointer doubles as the "already shown" mark: the tour is made once when the first scan
    // begins and later syncs leave it alone, so it does not start over on each redraw.
    if (firstScan && !m_firstScanTour) {
        m_firstScanTour = new FeatureTour({}, m_mapCell);
        m_firstScanTour->setObjectName(QStringLiteral("firstScanTour"));
        static_cast<QGridLayout *>(m_mapCell->layout())->addWidget(m_firstScanTour, 0, 0);
        // A layout shows a child added to a shown parent only on a later turn.
        m_firstScanTour->show();
        // The new tour lies on top of its older siblings in the cell and would cover the backup
        // overlay and its stop button.
        m_backupOverlay->raise();
    } else if (!firstScan && m_firstScanTour) {
        // Deleting the widget also takes it out of the grid. It goes at once, so this branch must
        // not be reached from inside one of the tour's own event handlers. The null pointer lets
        // another first scan create a new tour.
        delete m_firstScanTour;
        m_firstScanTour = nullptr;
    }
    if (mapColumn)
        syncMapColumn();

    // The order is the priority: an open browser wins over a selected pin, and the file list is
    // what remains.
    if (m_home.browserOpen())
        m_rightKind = RightPane::LocationBrowser;
    else if (map.selectedPin())
        m_rightKind = RightPane::DetailPanel;
    else
        m_rightKind = RightPane::FileList;
    m_right->setCurrentIndex(int(m_rightKind));
    const bool narrow = mapColumn && m_rightKind != RightPane::LocationBrowser;
    // In the wide case setFixedWidth() raises the minimum to QWIDGETSIZE_MAX as well as the
    // maximum. The minimum must go back to 0 below, or the pane would demand millions of pixels.
    m_right->setFixedWidth(narrow ? kNarrowPaneWidth : QWIDGETSIZE_MAX);
    if (!narrow)
        m_right->setMinimumWidth(0);
    if (m_rightKind == RightPane::FileList)
        syncFileList();
}

// Called just while the map column is shown, so its texts may be out of date while it is hidden;
// the next sync() that shows it refreshes them.
void HomeLayout::syncMapColumn()
{
    const AppLocalizations &t = AppLocalizations::of(this);
    const bool firstScan = m_home.volumes().firstScanRunning();
    const MapPart &map = m_home.map();
    const bool showStatus = !firstScan;
    // The row's children include its layout object, hence the cast. This loop must run before the
    // unsafe count is handled: it shows every widget, and the line further down hides the count
    // again when it is 0.
    for (QObject *child : m_mapStatusRow->children()) {
        if (auto *w = qobject_cast<QWidget *>(child))
            w->setVisible(showStatus);
    }
    m_mapStatus->setText(showStatus ? m_commands->map().mapStatusText().value_or(QString()) : QString());
    m_mapUnsafe->setVisible(showStatus && map.unsafeFileCount() > 0);
    m_mapUnsafe->setText(QStringLiteral("· ") + unsafeCountText());

    const SafetyPart &safety = m_home.safety();
    m_backupOverlay->setVisible(safety.backupRunning());
    if (safety.backupRunning()) {
        // The source label is optional; without one the general "in progress" text is used, so the
        // dereference is reached with a value alone.
        m_overlayText->setText(safety.backupSourceLabel() ? t.backingUpRemainingFilesText(*safety.backupSourceLabel())
                                                          : t.backupInProgressText());
        m_overlayStop->setText(iconGlyph(HomeIcon::Stop) + QLatin1Char(' ') + t.stopEscText());
        m_backupOverlay->raise();
    }
}

// Tries the shapes in a fixed order: the unsafe list, then the pins, then the empty state. The
// first two return early, so anything all shapes need has to be done before them.
void HomeLayout::syncFileList()
{
    const AppLocalizations &t = AppLocalizations::of(this);
    const MapPart &map = m_home.map();
    const SearchPart &search = m_home.search();

    // A new list resets the view (an emptied one lets its rows go); other redraws leave
    // it alone.
    m_unsafeList->sync();
    for (QToolButton *b : std::as_const(m_backButtons))
        b->setToolTip(t.backToNormalViewText());
    for (QToolButton *b : std::as_const(m_makeSafeButtons))
        b->setText(b->property("glyph").toString() + QLatin1Char(' ') + t.makeSafeText());

    // A. The unsafe list: no display pins, nothing logged.
    if (map.showOnlyUnsafe() && !map.unsafeFiles().isEmpty()) {
        // With the filter on but no unsafe files loaded this branch is skipped, and the pins or
        // the empty shape is used, each with its own back button.
        m_shape = ListShape::UnsafeList;
        m_shapes->setCurrentWidget(m_unsafeShape);
        // Counts the rows in the list itself, while unsafeCountText() uses the part's separate
        // counter.
        m_unsafeHeaderText->setText(
            QString::number(map.unsafeFiles().size()) + QStringLiteral(" file non ancora salvati"));
        m_headName->setText(t.nameText());
        m_headModified->setText(t.modifiedText());
        m_headSize->setText(t.sizeText());
        return;
    }

    // Computed once and used for both the log and the display, so the recorded state is the one on
    // screen.
    const DisplayPins display = computeDisplayPins(m_home);
    logDisplayPinsOnChange(m_home, display);

    if (!display.pins.isEmpty()) {
        m_shape = ListShape::Pins;
        m_shapes->setCurrentWidget(m_pinsShape);
        const bool selection = m_home.hasSelection();
        m_selectionBar->setVisible(selection);
        // Only the ending changes with the number: "1 selezionato", "3 selezionati".
        const qsizetype count = m_home.selectedFileIds().size();
        m_selectionText->setText(QString::number(count) + QStringLiteral(" selezionat")
            + (count == 1 ? QLatin1Char('o') : QLatin1Char('i')));
        m_removeButton->setText(iconGlyph(HomeIcon::Delete) + QLatin1Char(' ') + t.removeText());
        // A selection replaces both groups with its bar, and the default mode shows the dashboard
        // instead. With the default mode and no selection the header disappears altogether.
        const bool groups = !selection && !display.isDefaultMode;
        // Left out beside the map panel, because the map column carries the same status text in
        // its own row.
        m_statusGroup->setVisible(groups && !map.showOnlyUnsafe() && !map.showMapPanel());
        m_listStatus->setText(m_commands->map().mapStatusText().value_or(QString()));
        m_listUnsafe->setVisible(map.unsafeFileCount() > 0);
        m_listUnsafe->setText(QStringLiteral("· ") + unsafeCountText());
        m_unsafeGroup->setVisible(groups && map.showOnlyUnsafe());
        m_unsafeGroupText->setText(unsafeCountText());
        // Offered when the filter has left at least one pin to act on.
        m_unsafeMakeSafe->setVisible(!map.filteredPins().isEmpty());
        m_pinsHeader->setVisible(selection || groups);
        m_dashboard->setVisible(display.isDefaultMode);
        if (display.isDefaultMode)
            m_dashboard->sync();
        return;
    }

    m_shape = ListShape::Empty;
    m_shapes->setCurrentWidget(m_emptyShape);
    m_emptyBackBar->setVisible(map.showOnlyUnsafe());
    const VolumesPart &vol = m_home.volumes();
    const SafetyPart &safety = m_home.safety();
    const bool busy = vol.scanning() || safety.backupRunning() || safety.mirrorRunning() || m_home.isPhoneSyncActive();
    // Search is tested before the running work, so a search without hits says so even during a
    // scan.
    if (search.textSearchActive()) {
        m_emptyIcon->setVisible(true);
        m_emptyIcon->setText(iconGlyph(HomeIcon::SearchOff));
        m_emptySpinner->setVisible(false);
        // A query of blanks alone trims to nothing and gives the plain message, without an empty
        // pair of quotes.
        const QString query = search.searchController().text.trimmed();
        m_emptyText->setText(query.isEmpty() ? QStringLiteral("Nessun risultato")
                                             : QStringLiteral("Nessun risultato per \"") + query + QLatin1Char('"'));
    } else if (busy) {
        m_emptyIcon->setVisible(false);
        m_emptySpinner->setVisible(true);
        // A scan takes precedence over copying. Once the scan, the backup and the mirror are ruled
        // out, phone sync is the one reason left for being busy, so the last text needs no test of
        // its own.
        if (!vol.scanning()) {
            m_emptyText->setText(safety.backupRunning() || safety.mirrorRunning()
                    ? QStringLiteral("Copia in corso sul disco di backup…")
                    : QStringLiteral("Sincronizzazione con il telefono in corso…"));
        } else {
            // The first scan reports just the number of files processed; a later scan also names
            // its volume.
            m_emptyText->setText(vol.firstScanRunning()
                    ? t.initialScanProgressText(vol.scanProcessedCount())
                    : t.scanningVolumeProgressText(vol.scanVolumeLabel(), vol.scanProcessedCount()));
        }
    } else {
        m_emptyIcon->setVisible(true);
        m_emptyIcon->setText(iconGlyph(HomeIcon::PhotoLibrary));
        m_emptySpinner->setVisible(false);
        // Tells apart having no located files at all from having some that the current view does
        // not include, where choosing an area on the map helps.
        m_emptyText->setText(map.gpsPins().isEmpty() ? QStringLiteral("Per ora nessun file con GPS")
                                                     : QStringLiteral("Seleziona un'area sulla mappa"));
    }
}

} // namespace corvanta
