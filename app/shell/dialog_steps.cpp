#include "shell/dialog_steps.h"

#include "platform/clock.h"
#include "shell/home_controller.h"

namespace corvanta {

QCoro::Task<> prepareForAction(HomeController &home)
{
    markDialogOpen(home);
    // Two turns of the event loop let the screen draw the placeholder before the
    // dialog appears; a frame ends when the loop has handled the repaint.
    co_await sleepFor(0);
    co_await sleepFor(0);
    co_await sleepFor(200);
}

void markDialogOpen(HomeController &home)
{
    home.map().setHideMapWebView(true);
}

void onDialogClosed(HomeController &home)
{
    if (!home.mounted())
        return;
    home.map().setHideMapWebView(false);
}

MapHiddenGuard::MapHiddenGuard(HomeController &home)
    : m_home(&home)
{ }

MapHiddenGuard::~MapHiddenGuard()
{
    close();
}

void MapHiddenGuard::close()
{
    if (HomeController *home = m_home.data()) {
        m_home.clear();
        onDialogClosed(*home);
        // Off the screen the flag still must not stay set.
        home->map().setHideMapWebView(false);
    }
}

} // namespace corvanta
