#pragma once

#include <QPointer>
#include <QWidget>

class QStackedLayout;

namespace corvanta {

class HomeController;

// The map panel: the tour's place while the first scan runs, a plain panel in the
// page's ground colour while the map is not ready or a dialog stands over it, else the
// map's web view, which moves in once and is never made again.
class MapPanelView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MapPanelView)
public:
    enum class Shown {
        Tour,
        Placeholder,
        WebView
    };

    explicit MapPanelView(HomeController &home, QWidget *parent = nullptr);
    ~MapPanelView() override;

    void sync();
    Shown shown() const { return m_shown; }
    QWidget *webView() const { return m_webView; }

private:
    HomeController &m_home;
    QStackedLayout *m_stack;
    QWidget *m_tour;
    QWidget *m_placeholder;
    QPointer<QWidget> m_webView;
    Shown m_shown = Shown::Placeholder;
};

} // namespace corvanta
