/*
 * Gives the application its dark look and gives sign-only buttons a spoken name. applyDarkTheme()
 * installs one event filter on the application, then sets the Fusion style, the palette and the
 * scrollbar style sheet. The filter hands a button to nameIconButton() when it is polished or its
 * tooltip changes, and a property on the button records whether its accessible name came from
 * there.
 */
#include "shell/app_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QTextDocumentFragment>

#include "shell/theme_palette.h"

namespace corvanta {
namespace {

constexpr char kNamedByTip[] = "corvantaNamedByTooltip";

// A button that shows only a sign (an emoji, an arrow) would be read out as that sign:
// its tooltip, the words a sighted user gets, becomes its accessible name.
class IconButtonNames final : public QObject {
public:
    using QObject::QObject;

protected:
    // An application filter sees the events of every object, so the cheap type test comes first.
    // The event is only observed: the base call returns false and delivery goes on.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Polish || type == QEvent::ToolTipChange) {
            if (auto *button = qobject_cast<QAbstractButton *>(watched))
                nameIconButton(*button);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void nameIconButton(QAbstractButton &button)
{
    static const QRegularExpression letter(QStringLiteral("\\p{L}"));
    // Tells a name set here from one set by the program. Without the mark, the second run would
    // take its own earlier name for the program's and stop following the tooltip.
    const bool ours = button.property(kNamedByTip).toBool();
    if (!button.accessibleName().isEmpty() && !ours)
        return;
    // A tooltip may be rich text: "<b>Open</b>" becomes "Open".
    const QString tip = QTextDocumentFragment::fromHtml(button.toolTip()).toPlainText().trimmed();
    // \p{L} matches a letter of any script. "→", "3" and an empty text take the tooltip as name;
    // "OK" does not.
    if (tip.isEmpty() || button.text().contains(letter)) {
        if (ours) {
            // An empty accessible name lets the button's own text be read again.
            button.setAccessibleName(QString());
            button.setProperty(kNamedByTip, false);
        }
        return;
    }
    button.setAccessibleName(tip);
    button.setProperty(kNamedByTip, true);
}

void nameIconButtonsByTooltip(QApplication &app)
{
    // The filter is a child of the application, so this pointer clears itself when that is
    // destroyed, and a later application gets its own filter.
    static QPointer<IconButtonNames> installed;
    if (installed)
        return;
    installed = new IconButtonNames(&app);
    app.installEventFilter(installed);
}

void applyDarkTheme(QApplication &app)
{
    nameIconButtonsByTooltip(app);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window = palette::window();
    const QColor base = palette::base();
    const QColor text = palette::text();
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, palette::toolTip());
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, palette::button());
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, palette::highlight());
    p.setColor(QPalette::HighlightedText, Qt::black);
    // The last value is alpha: 0x99 is 153 of 255, 60% white; 0x61 below is 97, about 38%.
    p.setColor(QPalette::PlaceholderText, QColor(0xff, 0xff, 0xff, 0x99));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xff, 0xff, 0xff, 0x61));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xff, 0xff, 0xff, 0x61));
    app.setPalette(p);
    app.setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: 8px; background: rgba(255,255,255,26); border: none; }"
                       "QScrollBar:horizontal { height: 8px; background: rgba(255,255,255,26); border: none; }"
                       "QScrollBar::handle { background: rgba(255,255,255,98); border-radius: 4px; min-height: 24px; "
                       "min-width: 24px; }"
                       "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: rgba(255,255,255,179); }"
                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
}

} // namespace corvanta
