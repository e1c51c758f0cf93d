#pragma once

#include <QPointer>
#include <QWebEngineView>

#include "map/map_web_view.h"

class QWebEnginePage;

namespace corvanta {

class MapPageChannel;

// The map page in Chromium: its own profile, the page's channel "Viewkit", and only
// our own loads navigating. Registered as the map's web view when this target loads.
class WebEngineMapView final : public MapWebView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebEngineMapView)
public:
    WebEngineMapView();
    ~WebEngineMapView() override;

    void load(const QString &html) override;
    void run(const QString &script) override;
    QObject *viewWidget() const override;

    QWebEngineView *view() const { return m_view; }
    QWebEnginePage *page() const;

private:
    QWebEnginePage *m_page;
    QPointer<QWebEngineView> m_view;
    MapPageChannel *m_channel;
};

} // namespace corvanta
