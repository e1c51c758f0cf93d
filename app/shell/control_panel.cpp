/*
 * Builds the bar at the top of the home screen and keeps it in step with the controller's state.
 * The constructor creates the widgets once and connects them; clicks go to the commands or to the
 * controller's parts and do not restyle the panel themselves. What the user sees comes from
 * sync(), which reads the state afresh, rewrites texts, icons and visibility, and then sets a
 * minimum height that fits the running jobs. After a state change the panel therefore stays as it
 * was until sync() runs again. Longer actions, such as the guide, run as detached coroutines.
 */
#include "shell/control_panel.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "core/detached.h"
#include "core/ellipsize_middle.h"
#include "shell/backup_now_button.h"
#include "shell/dialog_steps.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/small_elements.h"
#include "shell/theme_palette.h"
#include "shell/tools_menu.h"
#include "texts/app_localizations.h"

namespace corvanta {

namespace {

// One media filter button. An empty code means no filter, which keeps it apart from the valid code
// 0.
struct MediaChoice {
    std::optional<int> code;
    HomeIcon icon;
    const char *tooltip;
};

// The order is shared with m_mediaButtons: the constructor adds one button per entry and sync()
// pairs them by index, so the buttons must not be reordered on their own.
const MediaChoice kMediaChoices[] = {
    {std::nullopt, HomeIcon::Grid, "Tutti i tipi"},
    {0, HomeIcon::Picture, "Solo immagini"},
    {1, HomeIcon::Video, "Solo video"},
    {3, HomeIcon::Document, "Solo documenti"},
};

QString pillStyle(const QColor &ground)
{
    return QStringLiteral(
        "QLabel { color: white; background: %1; border-radius: 8px; padding: 1px 6px; font-size: 10px; }")
        .arg(palette::css(ground));
}

// The icon is a character drawn as the button's text, so its colour comes from the palette's
// ButtonText role and can change without any pixmap.
void setGlyph(QToolButton *b, HomeIcon icon, const QColor &colour)
{
    b->setText(iconGlyph(icon));
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, colour);
    b->setPalette(pal);
}

} // namespace

void DotButton::setDot(bool on)
{
    // Repaints only on a real change, since sync() calls this on every pass.
    if (m_dot != on) {
        m_dot = on;
        update();
    }
}

void DotButton::paintEvent(QPaintEvent *event)
{
    // The button paints first so that the dot lies on top of its glyph.
    QToolButton::paintEvent(event);
    if (!m_dot)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(homeColours::orange());
    // Centre 5 px from the top and right edges with radius 4: the dot covers y 1 to 9 and stays 1
    // px inside the button.
    p.drawEllipse(QPointF(width() - 5, 5), 4, 4);
}

StatusLine::StatusLine(bool withStop, QWidget *parent)
    : QWidget(parent)
    , m_text(new ElidedLabel(this))
    , m_bar(new QProgressBar(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_text->setFont(small);
    m_text->setColour(palette::quietText());
    row->addWidget(m_text, 1);
    m_bar->setTextVisible(false);
    m_bar->setFixedSize(140, 6);
    row->addWidget(m_bar);
    // A line built without a stop button has nothing to connect or label; the mirror line is one,
    // and syncStatusLines() leaves its button alone.
    if (withStop) {
        m_stop = new QToolButton(this);
        m_stop->setAutoRaise(true);
        setGlyph(m_stop, HomeIcon::Stop, homeColours::red());
        row->addWidget(m_stop);
    }
}

// Shows the text with a bar for a known share from 0 to 1, or with a busy bar when no share is
// given.
void StatusLine::set(const QString &text, std::optional<double> progress)
{
    m_text->setText(text);
    if (progress) {
        m_bar->setRange(0, 1000);
        // Thousandths, with 0.5 added so that the cut to int rounds: 3 of 8 files is 0.375 and
        // gives 375, and 2 of 3 gives 667 rather than 666.
        m_bar->setValue(int(*progress * 1000 + 0.5));
    } else {
        // A range of 0 to 0 is Qt's busy indicator; progress() recognises the state by this zero
        // maximum.
        m_bar->setRange(0, 0);
    }
}

QString StatusLine::text() const
{
    return m_text->text();
}

std::optional<double> StatusLine::progress() const
{
    if (m_bar->maximum() == 0)
        return std::nullopt;
    // Returns the rounded share, so 2/3 comes back as 0.667. The zero maximum handled above would
    // otherwise be the divisor.
    return double(m_bar->value()) / m_bar->maximum();
}

QToolButton *ControlPanel::iconButton(HomeIcon icon)
{
    auto *b = new QToolButton(this);
    b->setAutoRaise(true);
    b->setMinimumSize(30, 30);
    QFont f = b->font();
    f.setPixelSize(17);
    b->setFont(f);
    setGlyph(b, icon, palette::controlIcon());
    return b;
}

ControlPanel::ControlPanel(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent)
    : QWidget(parent)
    , m_homeCtl(home)
    , m_commands(std::move(commands))
{
    setObjectName(QStringLiteral("ControlPanel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 6);
    column->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    column->addLayout(row);

    auto *product = new QLabel(QStringLiteral("corvanta"), this);
    QFont pf = product->font();
    pf.setBold(true);
    pf.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    pf.setPointSizeF(pf.pointSizeF() * 1.2);
    product->setFont(pf);
    row->addWidget(product);

    // The search field with its mode button at its left edge.
    auto *field = new QWidget(this);
    field->setObjectName(QStringLiteral("searchBox"));
    field->setStyleSheet(QStringLiteral("#searchBox { background: %1; border: 1px solid %2; border-radius: 6px; }"
                                        "#searchBox QLineEdit { background: transparent; border: none; }")
                             .arg(palette::css(palette::searchGround()), palette::css(palette::searchBorder())));
    auto *fieldRow = new QHBoxLayout(field);
    fieldRow->setContentsMargins(2, 0, 4, 0);
    fieldRow->setSpacing(2);
    // Created with the panel as parent; adding it to the field's layout moves it into the field.
    m_searchMode = iconButton(HomeIcon::Search);
    fieldRow->addWidget(m_searchMode);
    m_search = new QLineEdit(field);
    m_search->setMinimumWidth(160);
    fieldRow->addWidget(m_search, 1);
    row->addWidget(field, 1);
    connect(m_searchMode, &QToolButton::clicked, this, [this] { m_commands->search().toggleExactSearch(); });
    // textEdited fires for the user's typing and not for setText(), so the text that sync() writes
    // into the field does not start another search. The state takes the new text before the
    // command runs; a sync() during the command then finds both equal and leaves the cursor alone.
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_homeCtl.search().setSearchText(text);
        m_commands->search().onSearchTextChanged(text);
    });
    connect(m_search, &QLineEdit::returnPressed, this,
        [this] { m_commands->search().onSearchSubmitted(m_search->text()); });

    for (const MediaChoice &choice : kMediaChoices) {
        QToolButton *b = iconButton(choice.icon);
        b->setToolTip(QString::fromUtf8(choice.tooltip));
        // Copied so that each button's handler keeps its own code.
        const std::optional<int> code = choice.code;
        connect(b, &QToolButton::clicked, this, [this, code] { m_commands->search().onMediaTypeFilterChanged(code); });
        m_mediaButtons.append(b);
        row->addWidget(b);
    }

    m_map = iconButton(HomeIcon::Globe);
    connect(m_map, &QToolButton::clicked, this, [this] { m_commands->map().toggleMapPanel(); });
    row->addWidget(m_map);
    m_recentre = iconButton(HomeIcon::Compass);
    m_recentre->setToolTip(QStringLiteral("Ricentra la mappa su tutti i pin"));
    connect(m_recentre, &QToolButton::clicked, this, [this] { m_commands->map().fitAllPins(); });
    row->addWidget(m_recentre);
    m_home = iconButton(HomeIcon::Home);
    connect(m_home, &QToolButton::clicked, this, [this] { m_commands->map().hideMapPanel(); });
    row->addWidget(m_home);

    m_counter = new QLabel(this);
    m_counter->setTextFormat(Qt::PlainText);
    m_counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Tabular digits: the counter does not jitter while it counts.
    m_counter->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), m_counter->font().pointSize()));
    // Keeps a right click from turning into a context menu here or in the parent; it arrives as a
    // plain mouse press, which eventFilter() uses for the export.
    m_counter->setContextMenuPolicy(Qt::PreventContextMenu);
    m_counter->installEventFilter(this);
    row->addWidget(m_counter);

    m_chip = new QToolButton(this);
    m_chip->setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(m_chip, &QToolButton::clicked, this, [this] {
        // The count is read at the click, not when the chip was last drawn; with no unsafe file
        // the chip is only a label.
        if (m_homeCtl.map().unsafeFileCount() > 0)
            m_commands->map().toggleShowOnlyUnsafe();
    });
    row->addWidget(m_chip);

    m_backupNowSlot = new QWidget(this);
    m_backupNowSlot->setObjectName(QStringLiteral("backupNowSlot"));
    new QHBoxLayout(m_backupNowSlot);
    m_backupNowSlot->layout()->setContentsMargins(0, 0, 0, 0);
    m_backupNow = buildBackupNowButton(m_homeCtl, m_commands, m_backupNowSlot);
    m_backupNowSlot->layout()->addWidget(m_backupNow);
    row->addWidget(m_backupNowSlot);

    // The pills share a slot of a fixed width, so one appearing never moves the buttons
    // beside it (the backup-now control, about to be clicked, stays under the pointer).
    m_pillSlot = new QWidget(this);
    m_pillSlot->setObjectName(QStringLiteral("pillSlot"));
    m_pillSlot->setFixedWidth(kPillSlotWidth);
    auto *pills = new QHBoxLayout(m_pillSlot);
    pills->setContentsMargins(0, 0, 0, 0);
    pills->setSpacing(kPillSpacing);
    m_usbPill = new QLabel(m_pillSlot);
    m_usbPill->setStyleSheet(pillStyle(palette::usbPill()));
    m_phonePill = new QLabel(m_pillSlot);
    m_phonePill->setStyleSheet(pillStyle(palette::phonePill()));
    m_thumbPill = new QLabel(m_pillSlot);
    m_thumbPill->setStyleSheet(pillStyle(palette::thumbnailPill()));
    for (QLabel *pill : {m_usbPill, m_phonePill, m_thumbPill}) {
        pill->setTextFormat(Qt::PlainText);
        pills->addWidget(pill);
    }
    pills->addStretch(1);
    row->addWidget(m_pillSlot);

    m_browser = new DotButton(this);
    m_browser->setAutoRaise(true);
    m_browser->setMinimumSize(30, 30);
    // DotButton is not made by iconButton(), so size and glyph font are repeated here, the font
    // taken from a button that has it. The glyph itself is set in sync(), because it changes with
    // the browser's state.
    m_browser->setFont(m_map->font());
    connect(m_browser, &QToolButton::clicked, this, [this] {
        if (m_homeCtl.browserOpen())
            m_commands->map().focusMapWebView();
        else
            openLocationBrowserTap();
    });
    row->addWidget(m_browser);

    m_tools = new DotButton(this);
    m_tools->setAutoRaise(true);
    m_tools->setMinimumSize(30, 30);
    m_tools->setFont(m_map->font());
    setGlyph(m_tools, HomeIcon::Wrench, palette::controlIcon());
    connect(m_tools, &QToolButton::clicked, this, &ControlPanel::openToolsMenu);
    row->addWidget(m_tools);

    m_settings = iconButton(HomeIcon::Gear);
    // A slot cannot wait for a coroutine, so the dialog's task is started detached and the click
    // returns.
    connect(
        m_settings, &QToolButton::clicked, this, [this] { runDetached(m_commands->dialogs().showSettingsDialog()); });
    row->addWidget(m_settings);
    m_help = iconButton(HomeIcon::Help);
    connect(m_help, &QToolButton::clicked, this, [this] { runDetached(openGuide(m_homeCtl, *m_commands)); });
    row->addWidget(m_help);

    // The status lines of the running jobs.
    m_scanLine = new StatusLine(true, this);
    connect(m_scanLine->stopButton(), &QToolButton::clicked, this, &ControlPanel::stopScanPressed);
    column->addWidget(m_scanLine);
    m_pause = new QLabel(this);
    m_pause->setTextFormat(Qt::PlainText);
    m_pause->setStyleSheet(QStringLiteral("color: %1;").arg(palette::css(palette::waiting())));
    m_pause->setCursor(Qt::PointingHandCursor);
    // A label has no clicked signal; eventFilter() turns a mouse release on it into the command to
    // resume.
    m_pause->installEventFilter(this);
    column->addWidget(m_pause);
    m_backupLine = new StatusLine(true, this);
    connect(m_backupLine->stopButton(), &QToolButton::clicked, this, &ControlPanel::stopBackupPressed);
    column->addWidget(m_backupLine);
    m_mirrorLine = new StatusLine(false, this);
    column->addWidget(m_mirrorLine);
    m_thumbLine = new StatusLine(true, this);
    connect(m_thumbLine->stopButton(), &QToolButton::clicked, this, &ControlPanel::stopThumbnailsPressed);
    column->addWidget(m_thumbLine);

    m_countdown = new QWidget(this);
    auto *cd = new QHBoxLayout(m_countdown);
    cd->setContentsMargins(0, 0, 0, 0);
    cd->addWidget(new IconLabel(HomeIcon::PhotoLibrary, homeColours::amber(), 12, m_countdown));
    m_countdownText = new QLabel(m_countdown);
    m_countdownText->setTextFormat(Qt::PlainText);
    m_countdownText->setStyleSheet(QStringLiteral("color: %1;").arg(palette::css(palette::waiting())));
    cd->addWidget(m_countdownText, 1);
    auto *notNow = new QToolButton(m_countdown);
    notNow->setText(QStringLiteral("Non ora"));
    connect(notNow, &QToolButton::clicked, this, &ControlPanel::thumbnailsNotNowPressed);
    cd->addWidget(notNow);
    auto *now = new QToolButton(m_countdown);
    now->setText(QStringLiteral("Avvia ora"));
    connect(now, &QToolButton::clicked, this, &ControlPanel::thumbnailsNowPressed);
    cd->addWidget(now);
    column->addWidget(m_countdown);
    column->addStretch(1);

    // Comes last because it touches nearly every widget made above; it also supplies the texts and
    // visibility that the constructor left open.
    sync();
}

void ControlPanel::changeEvent(QEvent *event)
{
    // Texts are stored in the widgets, so a new language shows only once they are written again.
    if (event->type() == QEvent::LanguageChange)
        sync();
    QWidget::changeEvent(event);
}

// Gives the two labels mouse behaviour: the counter exports on a right press or a long left press,
// and the pause text resumes the scan when released.
bool ControlPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_counter && event->type() == QEvent::MouseButtonPress) {
        auto *me = static_cast<QMouseEvent *>(event);
        if (me->button() == Qt::RightButton) {
            counterExport();
            return true;
        }
        // Released after 300 ms, the timer is stopped below and nothing happens; held for 600 ms,
        // the export runs while the button is still down.
        if (me->button() == Qt::LeftButton)
            m_longPress.startSingleShot(600, [this] { counterExport(); });
    }
    if (watched == m_counter && event->type() == QEvent::MouseButtonRelease)
        m_longPress.stop();
    if (watched == m_pause && event->type() == QEvent::MouseButtonRelease) {
        startNowPressed();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ControlPanel::counterExport()
{
    // Both gestures end here, so the conditions are tested once: without a text search, or with a
    // search that left no pins, the gesture does nothing.
    if (m_homeCtl.search().textSearchActive() && !m_homeCtl.map().filteredPins().isEmpty())
        m_commands->search().exportSearchResults();
}

// Can be called repeatedly: it derives each shown value from the current state and does not build
// on what the previous call displayed.
void ControlPanel::sync()
{
    HomeController &h = m_homeCtl;
    const AppLocalizations &t = AppLocalizations::of(this);
    const MapPart &map = h.map();
    const SearchPart &search = h.search();
    const SafetyPart &safety = h.safety();
    const PhonePart &phone = h.phone();

    // setText() moves the cursor to the end, so the field is written only when the state differs,
    // for example after the search was cleared elsewhere.
    if (m_search->text() != search.searchController().text)
        m_search->setText(search.searchController().text);
    m_search->setPlaceholderText(
        search.exactSearch() ? t.exactSearchPlaceholderText() : t.extendedSearchPlaceholderText());
    setGlyph(m_searchMode, search.exactSearch() ? HomeIcon::Quote : HomeIcon::Search,
        search.exactSearch() ? homeColours::accent() : palette::offIcon());
    m_searchMode->setToolTip(search.exactSearch() ? t.exactSearchTooltipText() : t.extendedSearchTooltipText());

    for (int i = 0; i < m_mediaButtons.size(); ++i) {
        // Two empty optionals compare equal, so the first button lights up when no filter is set,
        // while code 0 lights only the pictures button.
        const bool chosen = kMediaChoices[i].code == search.mediaTypeFilter();
        setGlyph(m_mediaButtons[i], kMediaChoices[i].icon, chosen ? homeColours::accent() : palette::idleIcon());
        m_mediaButtons[i]->setStyleSheet(chosen
                ? QStringLiteral("QToolButton { background: rgba(100,181,246,40); border-radius: 4px; }")
                : QString());
    }

    // An open volume browser covers the map even if its panel is switched on, so the button then
    // offers the map, not the thumbnails.
    const bool mapShown = map.showMapPanel() && !h.browserOpen();
    setGlyph(m_map, mapShown ? HomeIcon::Grid : HomeIcon::Globe, palette::controlIcon());
    m_map->setToolTip(mapShown ? t.allThumbnailsText() : t.showMapText());
    m_recentre->setVisible(map.showMapPanel() && !h.browserOpen() && map.mapInitialized() && !map.hideMapWebView());
    // The way home is offered as soon as one thing departs from the plain view: the unsafe filter,
    // a text search, a map filter or the map panel.
    m_home->setVisible(map.showOnlyUnsafe() || search.textSearchActive() || map.mapFiltered() || map.showMapPanel());
    m_home->setToolTip(t.backToHomeText());

    m_counter->setText(t.filesAndPinsText(h.fileCount(), map.gpsPins().size()));
    m_backupNow->sync();
    m_counter->setStyleSheet(search.textSearchActive()
            ? QStringLiteral("color: white;")
            : QStringLiteral("color: %1;").arg(palette::css(palette::idleIcon())));
    m_counter->setToolTip(
        search.textSearchActive() ? QStringLiteral("Tasto destro / long-press → export risultati") : QString());

    // The safety chip.
    const qint64 n = map.unsafeFileCount();
    const QColor chipColour = n == 0 ? homeColours::green() : homeColours::orange();
    m_chip->setText(n == 0 ? iconGlyph(HomeIcon::CheckCircle) + QLatin1Char(' ') + t.allFilesSafeText()
                           : iconGlyph(HomeIcon::Warning) + QLatin1Char(' ') + t.filesNotYetSavedText(n));
    QFont chipFont = m_chip->font();
    chipFont.setBold(n == 0);
    m_chip->setFont(chipFont);
    m_chip->setCursor(n == 0 ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // The alpha values are out of 255: 38 gives a ground of about 15 percent and 102 a border of
    // 40 percent. The markers %2 to %4 occur twice, and each arg() call fills both places.
    m_chip->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; background: rgba(%2,%3,%4,38); border: 1px solid rgba(%2,%3,%4,102);"
                       " border-radius: 12px; padding: 2px 8px; }")
            .arg(chipColour.name())
            .arg(chipColour.red())
            .arg(chipColour.green())
            .arg(chipColour.blue()));

    // While thumbnails are being made, their status line carries the progress, so the pill gives
    // up its place to the others.
    const std::optional<QString> pillTexts[] = {phone.usbImportStatusText(), phone.phoneStatusText(),
        map.thumbnailsRunning() ? std::nullopt : map.thumbnailStatusText()};
    QLabel *const pillLabels[] = {m_usbPill, m_phonePill, m_thumbPill};
    int shownPills = 0;
    for (const std::optional<QString> &text : pillTexts)
        shownPills += text ? 1 : 0;
    // Each shown pill gets its share of the slot; a longer text is cut, whole in its tooltip.
    const int share = shownPills == 0 ? kPillSlotWidth
                                      : (kPillSlotWidth - (shownPills - 1) * kPillSpacing) / shownPills;
    for (int i = 0; i < 3; ++i) {
        QLabel *pill = pillLabels[i];
        // The style sheet sets a 10 px font; without polishing first, a pill that was never shown
        // would be measured with its old font and cut at the wrong place.
        pill->ensurePolished();
        pill->setVisible(pillTexts[i].has_value());
        const QString text = pillTexts[i].value_or(QString());
        pill->setMaximumWidth(share);
        // The padding of the pill's style takes 12 px of the share.
        pill->setText(pill->fontMetrics().elidedText(text, Qt::ElideRight, qMax(0, share - 14)));
        // Only a text that was cut needs the tooltip; clearing it otherwise removes one left from
        // a longer text.
        pill->setToolTip(pill->text() == text ? QString() : text);
    }

    setGlyph(m_browser, h.browserOpen() ? HomeIcon::ArrowLeft : HomeIcon::FolderOpen, palette::controlIcon());
    m_browser->setToolTip(h.browserOpen() ? t.exitBrowseVolumesText() : t.browseVolumesText());
    m_browser->setDot(safety.staleVolumeCount() > 0 && !safety.warningsDismissed());
    m_tools->setToolTip(t.toolsText());
    // Stale volumes mark both this button and the browser's, a stale backup only this one.
    // Dismissing the warnings clears both dots.
    m_tools->setDot(
        (safety.staleBackupWarning().has_value() || safety.staleVolumeCount() > 0) && !safety.warningsDismissed());
    m_settings->setToolTip(t.settingsText());
    m_help->setToolTip(t.helpText());

    syncStatusLines(t);
    setMinimumHeight(reservedHeight());
}

// Each line is first shown or hidden by its job's state and is filled only while that job runs, so
// a hidden line may still hold its last text.
void ControlPanel::syncStatusLines(const AppLocalizations &t)
{
    const HomeController &h = m_homeCtl;
    const VolumesPart &vol = m_homeCtl.volumes();
    const SafetyPart &safety = m_homeCtl.safety();
    const MapPart &map = m_homeCtl.map();
    Q_UNUSED(h);

    m_scanLine->setVisible(vol.scanning());
    if (vol.scanning()) {
        QString text = vol.firstScanRunning()
            ? t.initialScanProgressText(vol.scanProcessedCount())
            : t.scanningVolumeProgressText(vol.scanVolumeLabel(), vol.scanProcessedCount());
        text += QStringLiteral("  ·  ") + t.locationsWrittenToDatabaseText(vol.scanAddedCount());
        if (!vol.scanCurrentFolder().isEmpty())
            text += QStringLiteral("  —  ") + ellipsizeMiddle(vol.scanCurrentFolder());
        // A scan reports how many files it has processed but no total, hence the busy bar.
        m_scanLine->set(text, std::nullopt);
        m_scanLine->stopButton()->setToolTip(t.stopEscText());
    }
    // The pause line needs a running scan as well as a text, so a text left after the scan does
    // not keep it on screen.
    m_pause->setVisible(vol.scanning() && !vol.pauseText().isEmpty());
    m_pause->setText(vol.pauseText() + QStringLiteral(" — tocca per riprendere subito"));

    m_backupLine->setVisible(safety.backupRunning());
    if (safety.backupRunning()) {
        const qint64 total = safety.backupTotalCount();
        QString text;
        if (total != 0) {
            // 37 of 150 files is 24.67 and shows as 25. A total below 1 gives 0 instead of a
            // meaningless share.
            const qint64 percent = total < 1 ? 0 : qRound64(double(safety.backupDoneCount()) * 100.0 / double(total));
            text = t.backupProgressText(safety.backupDoneCount(), total, QString::number(percent));
        } else if (!safety.backupSourceLabel()) {
            text = t.backupInProgressText();
        } else {
            text = t.backingUpRemainingFilesText(*safety.backupSourceLabel());
        }
        // Without a total, the text above already names the source, so the label is added in
        // brackets only once files are counted.
        if (safety.backupSourceLabel() && total >= 1)
            text += QStringLiteral("  (") + *safety.backupSourceLabel() + QLatin1Char(')');
        if (safety.backupTargetFree())
            text += QStringLiteral("  —  ") + t.spaceFreeText(*safety.backupTargetFree());
        if (safety.backupCurrentFile())
            text += QStringLiteral("  —  ") + ellipsizeMiddle(*safety.backupCurrentFile());
        // The same total decides between a measured and a busy bar, which also keeps the division
        // away from zero.
        m_backupLine->set(
            text, total >= 1 ? std::optional<double>(double(safety.backupDoneCount()) / double(total)) : std::nullopt);
        m_backupLine->stopButton()->setToolTip(t.stopEscText());
    }

    m_mirrorLine->setVisible(safety.mirrorRunning());
    if (safety.mirrorRunning()) {
        m_mirrorLine->set(safety.mirrorCurrentFolder() ? t.syncingExtraFolderText(*safety.mirrorCurrentFolder())
                                                       : t.syncingExtraFoldersText(),
            std::nullopt);
    }

    m_thumbLine->setVisible(map.thumbnailsRunning());
    if (map.thumbnailsRunning()) {
        QString text = t.thumbnailsProgressText(map.thumbnailProgress(), map.thumbnailTotal());
        if (map.thumbnailCurrentName())
            text += QStringLiteral("  —  ") + ellipsizeMiddle(*map.thumbnailCurrentName());
        m_thumbLine->set(text,
            map.thumbnailTotal() >= 1
                ? std::optional<double>(double(map.thumbnailProgress()) / double(map.thumbnailTotal()))
                : std::nullopt);
        m_thumbLine->stopButton()->setToolTip(t.stopEscText());
    }

    // Once generation runs, its own line replaces the countdown, even if the counter has not
    // reached zero.
    m_countdown->setVisible(map.thumbnailCountdown() > 0 && !map.thumbnailsRunning());
    m_countdownText->setText(QStringLiteral("Generazione miniature in partenza fra ")
        + QString::number(map.thumbnailCountdown()) + QStringLiteral(" s…"));
}

// Adds up fixed heights for the lines that syncStatusLines() shows, under the same job conditions;
// a change to one needs the other. A scan together with a backup gives 56 + 46 + 24 = 126.
int ControlPanel::reservedHeight() const
{
    const VolumesPart &vol = m_homeCtl.volumes();
    const SafetyPart &safety = m_homeCtl.safety();
    const MapPart &map = m_homeCtl.map();
    int h = 56;
    // The scan's share does not depend on the pause text, so the reserved height stays put when
    // the pause line comes and goes.
    if (vol.scanning())
        h += 46;
    if (safety.backupRunning())
        h += 24;
    if (safety.mirrorRunning())
        h += 24;
    if (map.thumbnailsRunning())
        h += 24;
    // Excludes running thumbnails, as the line's visibility does, so the two never count together;
    // the largest sum is 56 + 46 + 3 * 24 = 174.
    if (map.thumbnailCountdown() > 0 && !map.thumbnailsRunning())
        h += 24;
    return h;
}

void ControlPanel::stopScanPressed()
{
    // Only a request: the line stays visible until the state says the scan has ended and sync()
    // runs.
    m_homeCtl.volumes().requestScanCancel();
}

void ControlPanel::stopBackupPressed()
{
    m_homeCtl.safety().requestBackupCancel();
}

void ControlPanel::stopThumbnailsPressed()
{
    m_homeCtl.map().requestThumbnailsCancel();
}

void ControlPanel::startNowPressed()
{
    m_homeCtl.volumes().requestScanStartNow();
}

void ControlPanel::thumbnailsNowPressed()
{
    // The countdown ends before the work starts, so it is not left ticking beside the job begun by
    // hand.
    m_homeCtl.map().cancelThumbnailCountdown();
    m_commands->map().preGenerateThumbnails();
}

void ControlPanel::thumbnailsNotNowPressed()
{
    m_homeCtl.map().cancelThumbnailCountdown();
}

void ControlPanel::openLocationBrowserTap()
{
    m_commands->map().showLocationBrowser();
}

void ControlPanel::openToolsMenu()
{
    QMenu menu(this);
    const QList<ToolsMenuEntry> entries = showToolsMenu(m_homeCtl, AppLocalizations::of(this));
    for (const ToolsMenuEntry &entry : entries) {
        if (entry.isSeparator()) {
            menu.addSeparator();
            continue;
        }
        QAction *action = menu.addAction(iconGlyph(entry.icon) + QStringLiteral("  ") + entry.label);
        // The id travels with the action, so the choice is recognised by it and not by the
        // translated label.
        action->setData(entry.id());
        action->setEnabled(entry.enabled);
    }
    // Opens at the button's lower left corner and blocks in its own event loop until the menu
    // closes; a dismissed menu returns null.
    QAction *chosen = menu.exec(m_tools->mapToGlobal(QPoint(0, m_tools->height())));
    if (!chosen)
        return;
    runDetached(runToolsAction(m_homeCtl, *m_commands, chosen->data().toString()));
}

QCoro::Task<> openGuide(HomeController &home, HomeCommands &commands)
{
    // The controller can be destroyed while this coroutine is suspended, and the reference alone
    // would not show it.
    QPointer<HomeController> alive(&home);
    // Made before the first wait, so leaving early below also runs the guard's destructor.
    MapHiddenGuard shown(home);
    co_await prepareForAction(home);
    // The pointer is tested first: calling mounted() on a destroyed controller would read freed
    // memory.
    if (!alive || !home.mounted())
        co_return;
    co_await commands.dialogs().showGuideDialog();
    // The guide is open now; its own close shows the map again.
    shown.release();
}

} // namespace corvanta
