/*
 * Turns the safety state of the home controller into a vertical stack of clickable banners. sync()
 * asks which kinds are visible, folds them and the values they display into one key string, and
 * stops when that key equals the last one. Otherwise it discards the old widgets and has
 * makeBanner() build one per kind. m_shown and m_widgets are filled in the same order, which is
 * how banner() finds a widget from its kind. Nothing here watches the controller, so new state
 * appears only after another sync(); a language change forces a rebuild by clearing the key.
 */
#include "shell/warning_banners.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

#include "core/detached.h"
#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/small_elements.h"
#include "shell/theme_palette.h"
#include "texts/app_localizations.h"

namespace corvanta {

namespace {

// A full-width strip that runs its action on a click anywhere (or on its text only).
class Banner final : public QWidget {
public:
    Banner(const QColor &colour, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("banner"));
        // A QWidget subclass paints its style sheet background only with this attribute set.
        setAttribute(Qt::WA_StyledBackground);
        // The id selector keeps the tint and border off the child labels. Each arg() fills both
        // places of its marker, so one colour gives a background at alpha 34 and a border at alpha
        // 90.
        setStyleSheet(
            QStringLiteral("#banner { background: rgba(%1,%2,%3,34); border-bottom: 1px solid rgba(%1,%2,%3,90); }")
                .arg(colour.red())
                .arg(colour.green())
                .arg(colour.blue()));
        row = new QHBoxLayout(this);
        row->setContentsMargins(12, 6, 12, 6);
        row->setSpacing(8);
    }
    // May stay empty; the release then goes to QWidget, which ignores it and lets it pass on to
    // the parent.
    std::function<void()> onTap;
    QHBoxLayout *row;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A press that is dragged out and released outside the strip does not count as a click.
        if (onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            // The copy keeps the callable alive while it runs, even if the action leads to this
            // banner and its onTap being destroyed. For the same reason nothing of the widget is
            // touched after the call.
            auto action = onTap;
            action();
            return;
        }
        QWidget::mouseReleaseEvent(event);
    }
};

QLabel *bannerText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps any markup characters inside a warning from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("bannerText"));
    return label;
}

} // namespace

// Keeps home by reference, so it must outlive this widget, and it must already answer safety()
// because the first sync() runs here.
WarningBanners::WarningBanners(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
    , m_commands(std::move(commands))
    , m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    sync();
}

void WarningBanners::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        // A key built by sync() contains separators even when no banner is visible, so it never
        // equals an empty m_key and the rebuild is certain. Without this the unchanged state would
        // keep the texts of the old language.
        m_key.clear();
        sync();
    }
    QWidget::changeEvent(event);
}

QWidget *WarningBanners::banner(BannerKind kind) const
{
    const qsizetype i = m_shown.indexOf(kind);
    return i < 0 ? nullptr : m_widgets[i];
}

void WarningBanners::sync()
{
    const SafetyPart &s = m_home.safety();
    const QList<BannerKind> kinds = visibleBanners(m_home);
    // Rebuilt only when what they show changes, not on every progress redraw.
    QString key;
    // The separator stops neighbouring values from running together: kind 1 with countdown 23 and
    // kind 12 with countdown 3 would otherwise both start with "123".
    for (BannerKind kind : kinds)
        key += QString::number(int(kind)) + QLatin1Char('\x1f');
    // The countdown is part of the key so that each new value rebuilds the banner and moves its
    // progress bar.
    key += QString::number(s.backupCountdown()) + QLatin1Char('\x1f') + s.staleBackupWarning().value_or(QString())
        + QLatin1Char('\x1f') + s.archiveDiskWarning().value_or(QString()) + QLatin1Char('\x1f')
        + s.trashNoticeText().value_or(QString()) + QLatin1Char('\x1f') + s.backupHintText().value_or(QString());
    if (key == m_key)
        return;
    m_key = key;
    for (QWidget *w : std::as_const(m_widgets)) {
        // hide() takes the old banner off the screen at once, while deleteLater() waits for the
        // event loop, which keeps a banner valid if its own click led here.
        w->hide();
        w->deleteLater();
    }
    m_widgets.clear();
    // Set together with the refilled m_widgets; banner() relies on equal positions in both lists.
    m_shown = kinds;
    for (BannerKind kind : kinds) {
        QWidget *w = makeBanner(kind);
        m_column->addWidget(w);
        m_widgets.append(w);
    }
    setVisible(!kinds.isEmpty());
}

// Builds the widget for one kind with its texts fixed at this moment; later changes arrive through
// a rebuild, not an update. The tap actions capture home or a shared copy of the commands instead
// of this, so they do not depend on the strip's members, and the copy keeps the commands alive as
// long as the banner holds it.
QWidget *WarningBanners::makeBanner(BannerKind kind)
{
    const AppLocalizations &t = AppLocalizations::of(this);
    const SafetyPart &s = m_home.safety();
    HomeController &home = m_home;
    std::shared_ptr<HomeCommands> commands = m_commands;
    const QColor faint(255, 255, 255, 110);

    switch (kind) {
    case BannerKind::BackupCountdown: {
        auto *b = new Banner(homeColours::green(), this);
        b->row->addWidget(new IconLabel(HomeIcon::Backup, homeColours::green(), 18, b));
        auto *col = new QVBoxLayout;
        col->addWidget(bannerText(t.backupDiskConnectedText(), b));
        auto *bar = new QProgressBar(b);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        bar->setRange(0, 5);
        // The bar fills as the countdown falls: 5 left gives 0, 3 left gives 2, 0 left gives 5.
        // The bound keeps other values in range, so 7 left gives 0 rather than -2.
        bar->setValue(qBound(0, 5 - s.backupCountdown(), 5));
        bar->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,30); border: none; }"
                                          "QProgressBar::chunk { background: %1; }")
                               .arg(palette::css(palette::safe())));
        col->addWidget(bar);
        b->row->addLayout(col, 1);
        // The chip only looks like a button. As a plain label it lets the click through to the
        // banner, so a click elsewhere on the strip cancels as well.
        auto *chip = new QLabel(t.cancelText(), b);
        chip->setTextFormat(Qt::PlainText);
        chip->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: 10px; padding: 2px 10px; }")
                                .arg(palette::css(palette::safe())));
        b->row->addWidget(chip);
        b->onTap = [&home] { cancelBackupCountdown(home); };
        return b;
    }
    case BannerKind::StaleBackup:
    case BannerKind::ArchiveDisk: {
        // Both kinds share one layout and differ only in their text and in what the tap dismisses.
        // No handler is attached to the close icon here, since the whole strip carries the action.
        auto *b = new Banner(homeColours::orange(), this);
        b->row->addWidget(new IconLabel(HomeIcon::Warning, homeColours::orange(), 18, b));
        b->row->addWidget(bannerText(kind == BannerKind::StaleBackup ? s.staleBackupWarning().value_or(QString())
                                                                     : s.archiveDiskWarning().value_or(QString()),
                              b),
            1);
        b->row->addWidget(new IconLabel(HomeIcon::Close, faint, 14, b));
        if (kind == BannerKind::StaleBackup)
            b->onTap = [&home] { dismissStaleBackupWarning(home); };
        else
            b->onTap = [commands] { commands->safety().dismissArchiveDiskWarning(); };
        return b;
    }
    case BannerKind::Trash: {
        // This outer strip gets no onTap, so a click on the icon or the margins does nothing.
        auto *b = new Banner(homeColours::red(), this);
        b->row->addWidget(new IconLabel(HomeIcon::Delete, homeColours::red(), 18, b));
        // Only the text opens the Trash; the close button beside it acknowledges.
        auto *text = new Banner(homeColours::red(), b);
        // With another object name the "#banner" rule of the enclosing strip no longer matches,
        // and clearing its own sheet removes the rest; otherwise the tint and border would be
        // drawn twice.
        text->setObjectName(QStringLiteral("openTrash"));
        text->setStyleSheet(QString());
        text->row->setContentsMargins(0, 0, 0, 0);
        text->row->addWidget(bannerText(
            s.trashNoticeText().value_or(QString()) + QStringLiteral("  (tocca per aprire il Cestino)"), text));
        text->setCursor(Qt::PointingHandCursor);
        text->onTap = [commands] { commands->safety().openSystemTrash(); };
        b->row->addWidget(text, 1);
        auto *ack = new QToolButton(b);
        ack->setObjectName(QStringLiteral("acknowledgeTrash"));
        ack->setAutoRaise(true);
        ack->setText(iconGlyph(HomeIcon::Close));
        ack->setToolTip(QStringLiteral("Ho controllato"));
        // With b as the context object the connection ends when the banner is deleted.
        QObject::connect(
            ack, &QToolButton::clicked, b, [commands] { runDetached(commands->safety().acknowledgeTrashLog()); });
        b->row->addWidget(ack);
        return b;
    }
    case BannerKind::BackupHint: {
        auto *b = new Banner(homeColours::orange(), this);
        b->row->addWidget(new IconLabel(HomeIcon::Backup, homeColours::orange(), 18, b));
        b->row->addWidget(bannerText(s.backupHintText().value_or(QString()), b), 1);
        b->row->addWidget(new IconLabel(HomeIcon::Chevron, faint, 16, b));
        b->onTap = [commands] { runDetached(commands->safety().showBackupOrphanDialog()); };
        return b;
    }
    }
    // Reached only for a value outside the cases above. An empty widget instead of null lets
    // sync() add it to the layout and keeps the two lists aligned.
    return new QWidget(this);
}

} // namespace corvanta
