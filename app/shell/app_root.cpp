/*
 * Shows one screen at a time in a stacked layout, starting with a name label that the next
 * different widget given to setHome() replaces.
 */
#include "shell/app_root.h"

#include <QLabel>
#include <QStackedLayout>

namespace corvanta {

AppRoot::AppRoot(QWidget *parent)
    : QWidget(parent)
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("AppRoot"));
    auto *placeholder = new QLabel(QStringLiteral("Corvanta"), this);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setTextFormat(Qt::PlainText);
    setHome(placeholder);
}

void AppRoot::setHome(QWidget *home)
{
    if (m_home == home)
        return;
    if (m_home) {
        m_stack->removeWidget(m_home);
        // Deferred, so a slot of the old screen may still be running during the change.
        m_home->deleteLater();
    }
    m_home = home;
    if (home) {
        m_stack->addWidget(home);
        m_stack->setCurrentWidget(home);
    }
}

} // namespace corvanta
