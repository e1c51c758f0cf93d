#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace corvanta {

// The embedded web view of the map page as the logic sees it. The real one lives in
// its own target (the web engine) and registers its factory when that is loaded;
// tests install a fake.
class MapWebView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MapWebView() override = default;

    // Loads an HTML text without a base address; replaces any load in progress.
    virtual void load(const QString &html) = 0;
    // Evaluates a script in the current page; its value and errors are dropped.
    virtual void run(const QString &script) = 0;
    // The widget that shows the page, for the panel that embeds it (none for fakes).
    virtual QObject *viewWidget() const { return nullptr; }

signals:
    void finished(const QString &address);
    // A failed main-frame load or a dead page process.
    void error(int code, const QString &description);
    // A text the page posted through its channel.
    void message(const QString &text);
};

using MapWebViewFactory = std::function<std::unique_ptr<MapWebView>()>;
void setMapWebViewFactory(MapWebViewFactory factory);
// None while no factory is set.
std::unique_ptr<MapWebView> makeMapWebView();

} // namespace corvanta
