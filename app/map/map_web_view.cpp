/*
 * Keeps the registered web view factory and calls it on request.
 */
#include "map/map_web_view.h"

namespace corvanta {

namespace {
MapWebViewFactory &factorySlot()
{
    // Built on first use, so registering during static initialisation works too.
    static MapWebViewFactory factory;
    return factory;
}
} // namespace

void setMapWebViewFactory(MapWebViewFactory factory)
{
    factorySlot() = std::move(factory);
}

std::unique_ptr<MapWebView> makeMapWebView()
{
    const MapWebViewFactory &factory = factorySlot();
    return factory ? factory() : nullptr;
}

} // namespace corvanta
