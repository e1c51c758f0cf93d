/*
 * Connects the dialogs' tags backup entries to the search module's functions of the same name.
 * Each command wraps the controller in a fresh host, passes shared ownership of it along and
 * returns the resulting task unawaited. The host watches the controller weakly but shares
 * ownership of the catalogue, so its answers still hold if the home screen goes away meanwhile.
 */
#include "shell/tags_backup_commands.h"

#include <QPointer>

#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "search/tags_backup.h"
#include "shell/home_controller.h"

namespace corvanta {
namespace {

// The controller as the tags backup sees it; a closed home screen answers "gone".
class HomeTagsBackupHost final : public TagsBackupHost {
public:
    explicit HomeTagsBackupHost(HomeController &home)
        : m_home(&home)
        , m_catalogue(home.catalogueDatabase())
    { }
    // Throws rather than returning null, because the reference has to name a real database; the
    // catalogue is the one found when the host was built.
    const SqlExecutor &catalogue() const override
    {
        if (!m_catalogue)
            throw std::runtime_error("catalogo non aperto");
        return *m_catalogue;
    }
    bool homeExists() const override { return m_home && m_home->mounted(); }
    QObject *uiContext() const override { return m_home ? m_home->uiContext() : nullptr; }
    FolderChooser *folderChooser() const override { return m_home ? m_home->services().folderChooser : nullptr; }
    QCoro::Task<> refreshPins() override
    {
        // With the controller gone there are no pins to refresh, so the task simply completes.
        if (!m_home)
            co_return;
        QCoro::Task<> refresh = m_home->map()._refreshPinsFromDb();
        co_await std::move(refresh);
    }

private:
    QPointer<HomeController> m_home;
    std::shared_ptr<CatalogueDatabase> m_catalogue;
};

} // namespace

TagsBackupCommands::TagsBackupCommands(HomeController &home)
    : m_home(home)
{ }

QCoro::Task<std::optional<QString>> TagsBackupCommands::showTagsBackupChooser()
{
    return corvanta::showTagsBackupChooser(std::make_shared<HomeTagsBackupHost>(m_home));
}

QCoro::Task<> TagsBackupCommands::exportTagsAndDescriptions()
{
    return corvanta::exportTagsAndDescriptions(std::make_shared<HomeTagsBackupHost>(m_home));
}

QCoro::Task<> TagsBackupCommands::importTagsAndDescriptions()
{
    return corvanta::importTagsAndDescriptions(std::make_shared<HomeTagsBackupHost>(m_home));
}

} // namespace corvanta
