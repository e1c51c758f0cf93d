#include "shell/home_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "shell/home_controller.h"
#include "shell/shell_texts.h"

namespace corvanta {

HomeScreen::HomeScreen(HomeController *controller, QWidget *parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_label(new QLabel(this))
{
    setObjectName(QStringLiteral("HomeScreen"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    if (controller) {
        controller->uiContext = this;
        connect(controller, &HomeController::changed, this, &HomeScreen::rebuild);
    }
    rebuild();
}

void HomeScreen::rebuild()
{
    if (!m_controller) {
        m_label->setText(QStringLiteral("Corvanta"));
        return;
    }
    m_controller->uiContext = this;
    if (m_controller->startupComplete)
        m_label->setText(QStringLiteral("Corvanta"));
    else
        m_label->setText(shellTexts().startupHints[m_controller->startupHintIndex % 2]);
}

} // namespace corvanta
