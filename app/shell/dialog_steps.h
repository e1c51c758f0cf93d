#pragma once

#include <QPointer>

#include <qcoro/qcorotask.h>

namespace corvanta {

class HomeController;

// The map web view draws above everything, so every dialog hides it first:
// one redraw with `hideMapWebView` on, two frames, then 200 ms.
QCoro::Task<> prepareForAction(HomeController &home);
// The same redraw without waiting.
void markDialogOpen(HomeController &home);
// Shows the map web view again, only while the home screen still exists.
void onDialogClosed(HomeController &home);

// Shows the map web view again when it goes out of scope, however the dialog
// step ended (a throwing command must not leave the map hidden). release() ends
// the duty early when another step has shown the map already.
class MapHiddenGuard final {
    Q_DISABLE_COPY_MOVE(MapHiddenGuard)
public:
    explicit MapHiddenGuard(HomeController &home);
    ~MapHiddenGuard();
    void close();
    void release() { m_home.clear(); }

private:
    QPointer<HomeController> m_home;
};

} // namespace corvanta
