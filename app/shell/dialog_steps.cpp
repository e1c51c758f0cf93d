#include "shell/dialog_steps.h"

#include <QGuiApplication>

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

namespace {

// The web view draws over dialogs: while another one is still up (an offer that ends
// while Settings is open), the map stays hidden until that one closes too.
bool anotherDialogOpen()
{
    return QGuiApplication::modalWindow() != nullptr;
}

} // namespace

void onDialogClosed(HomeController &home)
{
    if (!home.mounted() || anotherDialogOpen())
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
        if (!anotherDialogOpen())
            home->map().setHideMapWebView(false);
    }
}

} // namespace corvanta
