/*
 * Puts the home layout over a controller and redraws it whenever the controller reports a change.
 * The constructor builds the layout once; after that each changed signal runs rebuild, which only
 * syncs what is there. Without a controller the widget is a centred name label and nothing is
 * connected.
 */
#include "shell/home_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "shell/home_commands.h"
#include "shell/home_controller.h"
#include "shell/home_layout.h"

namespace corvanta {

HomeScreen::HomeScreen(HomeController *controller, QWidget *parent, std::shared_ptr<HomeCommands> commands)
    : QWidget(parent)
    , m_controller(controller)
{
    setObjectName(QStringLiteral("HomeScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!controller) {
        auto *label = new QLabel(QStringLiteral("Corvanta"), this);
        label->setAlignment(Qt::AlignCenter);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
        return;
    }
    // Set before the layout is built, because the layout receives the same shared commands object.
    m_commands = commands ? std::move(commands) : std::make_shared<HomeCommands>(*controller);
    controller->setUiContext(this);
    m_layout = new HomeLayout(*controller, m_commands, this);
    layout->addWidget(m_layout);
    connect(controller, &HomeController::changed, this, &HomeScreen::rebuild);
}

HomeScreen::~HomeScreen() = default;

void HomeScreen::rebuild()
{
    if (!m_controller || !m_layout)
        return;
    // Dialogs and notices of other work use the context of the latest build.
    m_controller->setUiContext(this);
    m_layout->sync();
}

} // namespace corvanta
