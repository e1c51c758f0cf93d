/*
 * Provides the map with its view of the controller, search and volumes, behind a factory so that
 * the concrete class stays private to this code. Reads and writes go straight to the controller's
 * current state, with nothing cached in between.
 */
#include "shell/shell_map_host.h"

#include "shell/home_controller.h"
#include "shell/system_open.h"

namespace corvanta {

namespace {

// The phone link's loopback port until that work makes it configurable.
constexpr int kLoopbackPort = 54324;

class ShellMapHost final : public MapHost {
public:
    explicit ShellMapHost(HomeController &home) : m_home(home) {}

    std::shared_ptr<CatalogueDatabase> catalogue() const override { return m_home.catalogueDatabase; }
    bool homeExists() const override { return m_home.mounted(); }
    void stateUpdate(const std::function<void()> &change) override { m_home.redraw(change); }

    bool textSearchActive() const override { return m_home.search().textSearchActive; }
    void setTextSearchActive(bool active) override { m_home.search().textSearchActive = active; }
    QList<MapPin> searchResults() const override { return m_home.search().searchResults; }
    QString searchFieldText() const override { return m_home.search().searchController.text; }
    QCoro::Task<> runSearch(QString text, bool allowPlaceLookup) override
    {
        return m_home.search().runSearch(std::move(text), allowPlaceLookup);
    }

    // The location browser's rule lands with the browser.
    void closeBrowserOnMapMove() override {}
    bool scanning() const override { return m_home.volumes().scanning; }
    const VolumeRootMap &volumeRoots() const override { return m_home.volumes()._volumeRoots; }
    // The namespace qualifier selects the free function; without it the member would call itself.
    QCoro::Task<> openWithSystem(QString path) override { return corvanta::openWithSystem(std::move(path)); }
    int thumbnailPort() const override { return kLoopbackPort; }

private:
    HomeController &m_home;
};

} // namespace

// The caller owns the returned host and must destroy it before the controller, which it refers to
// without owning.
std::unique_ptr<MapHost> makeShellMapHost(HomeController &home)
{
    return std::make_unique<ShellMapHost>(home);
}

} // namespace corvanta
