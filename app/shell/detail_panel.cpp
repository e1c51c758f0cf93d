/*
 * Connects the file details panel to the home controller, both as a host for its requests and as a
 * set of callbacks. Building a panel copies in the data it shows and gives each action a guarded
 * pointer to the controller. An action that fires after the controller is destroyed therefore does
 * nothing.
 */
#include "shell/detail_panel.h"

#include <QPointer>

#include "core/detached.h"
#include "map/thumbnails.h"
#include "shell/file_actions.h"
#include "shell/home_controller.h"
#include "shell/system_open.h"

namespace corvanta {
namespace {

class HomeFileDetailsHost final : public FileDetailsHost {
public:
    explicit HomeFileDetailsHost(HomeController &home)
        : m_home(&home)
    { }
    void showNotice(const QString &text, qint64 durationMs) override
    {
        if (m_home)
            m_home->showNotice(text, durationMs);
    }
    // The namespace qualifier selects the free function; without it the call would find this
    // method and recurse.
    QCoro::Task<> openWithSystem(QString path) override { return corvanta::openWithSystem(std::move(path)); }
    QCoro::Task<std::optional<QByteArray>> quickLookThumbnail(QString path, int size) override
    {
        // This method is not a coroutine itself, so the missing-controller case still has to
        // return a task, one that yields no value.
        if (!m_home)
            return noBytes();
        return m_home->map().thumbnails().makers().quickLookThumbnail(std::move(path), size);
    }

private:
    static QCoro::Task<std::optional<QByteArray>> noBytes() { co_return std::nullopt; }
    // Becomes null when the controller is destroyed, so this host may outlive it.
    QPointer<HomeController> m_home;
};

} // namespace

std::unique_ptr<FileDetailsHost> makeFileDetailsHost(HomeController &home)
{
    return std::make_unique<HomeFileDetailsHost>(home);
}

DetailPanel buildDetailPanel(HomeController &home, const MapPin &shown)
{
    DetailNavigation nav = detailNavigation(home, shown);
    QPointer<HomeController> alive(&home);
    DetailPanel panel;
    panel.file = shown;
    panel.database = home.catalogueDatabase();
    panel.volumeRoots = home.volumes()._volumeRoots();
    panel.onClose = [alive] {
        if (alive)
            closeDetailPanel(*alive);
    };
    panel.onRefreshPins = [alive] {
        if (alive)
            runDetached(alive->map()._refreshPinsFromDb());
    };
    panel.hasPrevious = nav.hasPrevious();
    panel.hasNext = nav.hasNext();
    if (nav.previous) {
        // The neighbour is moved into the closure, so the handler still has its pin after nav goes
        // out of scope. With no neighbour, the handler keeps its default.
        panel.onPrevious = [alive, pin = std::move(*nav.previous)] {
            if (alive)
                showFileInPanel(*alive, pin);
        };
    }
    if (nav.next) {
        panel.onNext = [alive, pin = std::move(*nav.next)] {
            if (alive)
                showFileInPanel(*alive, pin);
        };
    }
    // The id and name are copied because shown is only a reference and may be gone when delete is
    // pressed.
    panel.onDelete = [alive, hash = shown.id, name = shown.name] {
        // The panel stays on the deleted file until it is closed or another is shown.
        if (alive)
            runDetached(alive->safety().deleteBrowserFile(hash, name));
    };
    panel.onShowFile = [alive](MapPin pin) {
        if (alive)
            showFileInPanel(*alive, std::move(pin));
    };
    return panel;
}

} // namespace corvanta
