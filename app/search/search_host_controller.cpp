/*
 * Adapts the home controller to the interface the search part talks to. Calls go straight to the
 * controller, its map, its safety part or free functions of the shell. The adapter keeps nothing
 * but a reference, so what it reads from the controller is current at the moment of the call. The
 * factory at the end hides the class behind SearchHost.
 */
#include <memory>

#include "search/search_host.h"
#include "shell/dialog_steps.h"
#include "shell/home_controller.h"
#include "volumes/path_service.h"

namespace corvanta {
namespace {

// The search's view of the home controller. Neighbours not built yet (the place
// lookup, the browser's focus hand-over, the unsafe-files list) do nothing here
// until their owners fill them in.
class ControllerSearchHost final : public SearchHost {
public:
    // The controller is borrowed, not owned, and must outlive this object.
    explicit ControllerSearchHost(HomeController &home) : m_home(home) {}

    std::shared_ptr<CatalogueDatabase> catalogue() const override { return m_home.catalogueDatabase; }
    bool homeExists() const override { return m_home.mounted(); }
    void stateUpdate(const std::function<void()> &change) override { m_home.redraw(change); }

    bool mapPanelShown() const override { return m_home.map().showMapPanel; }
    void hideMapPanel() override { m_home.map().showMapPanel = false; }
    // Assigns both fields without asking for a redraw; a caller that needs one wraps the call in
    // stateUpdate().
    void setListPins(const QList<MapPin> &pins, bool mapFiltered) override
    {
        m_home.map().filteredPins = pins;
        m_home.map().mapFiltered = mapFiltered;
    }
    void suppressNextMapMove() override { m_home.map()._suppressNextMapMove = true; }
    void runMapScript(const QString &script) override { m_home.map().runMapScript(script); }
    QCoro::Task<> refreshPinsFromDb() override { return m_home.map()._refreshPinsFromDb(); }

    bool browserOpen() const override { return m_home.browserOpen; }
    void focusMapWebView() override {}
    // The corvanta:: prefix is needed: inside the class the plain name finds the member first and
    // hides the free function.
    QCoro::Task<> prepareForAction() override { return corvanta::prepareForAction(m_home); }
    void onDialogClosed() override { corvanta::onDialogClosed(m_home); }
    QCoro::Task<> cleanupPhantomRecords() override { return m_home.safety().cleanupPhantomRecords(); }
    void mergePlaceResults(const QString &, qint64, const QList<MapPin> &) override {}
    void showUnsafeFiles() override {}

    QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
                            const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const override
    {
        return m_home.map().resolveCopyPath(path, scanFrom, rootPath, volumeId);
    }
    // Without the prefix this would call itself without end.
    QString homeDirectory() const override { return corvanta::homeDirectory(); }

private:
    HomeController &m_home;
};

} // namespace

std::unique_ptr<SearchHost> makeControllerSearchHost(HomeController &home)
{
    return std::make_unique<ControllerSearchHost>(home);
}

} // namespace corvanta
