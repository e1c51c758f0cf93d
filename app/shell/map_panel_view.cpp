#include "shell/map_panel_view.h"

#include <QStackedLayout>

#include "map/map_web_view.h"
#include "shell/home_controller.h"
#include "shell/home_layout.h"

namespace corvanta {

namespace {

// The ground colour of the map page, so the swap with the web view does not flash.
QWidget *plainPanel(QWidget *parent, const QString &name)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(name);
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("#%1 { background: #0F0F14; }").arg(name));
    return panel;
}

const bool registered = [] {
    homePaneBuilders().mapPanel
        = [](HomeController &home, QWidget *parent) -> QWidget * { return new MapPanelView(home, parent); };
    return true;
}();

} // namespace

MapPanelView::MapPanelView(HomeController &home, QWidget *parent)
    : QWidget(parent)
    , m_home(home)
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("mapPanel"));
    // The home layout stands the feature tour over this page while the first scan runs.
    m_tour = plainPanel(this, QStringLiteral("mapTourPlace"));
    m_placeholder = plainPanel(this, QStringLiteral("mapPlaceholder"));
    m_stack->addWidget(m_tour);
    m_stack->addWidget(m_placeholder);
    connect(&m_home, &HomeController::changed, this, &MapPanelView::sync);
    sync();
}

MapPanelView::~MapPanelView()
{
    // The web view belongs to the map part, which outlives the screen.
    if (m_webView) {
        m_stack->removeWidget(m_webView);
        m_webView->hide();
        m_webView->setParent(nullptr);
    }
}

void MapPanelView::sync()
{
    const MapPart &map = m_home.map();
    if (m_home.volumes().firstScanRunning()) {
        m_shown = Shown::Tour;
        m_stack->setCurrentWidget(m_tour);
        return;
    }
    if (!m_webView) {
        if (auto *view = qobject_cast<MapWebView *>(map.mapWebView().data())) {
            if (auto *widget = qobject_cast<QWidget *>(view->viewWidget())) {
                m_webView = widget;
                m_stack->addWidget(widget);
            }
        }
    }
    if (!map.mapInitialized() || map.hideMapWebView() || !m_webView) {
        m_shown = Shown::Placeholder;
        m_stack->setCurrentWidget(m_placeholder);
        return;
    }
    m_shown = Shown::WebView;
    m_stack->setCurrentWidget(m_webView);
}

} // namespace corvanta
