#include "shell/detail_panel.h"

#include <QPointer>

#include "core/detached.h"
#include "shell/file_actions.h"
#include "shell/home_controller.h"

namespace corvanta {

DetailPanel buildDetailPanel(HomeController &home, const MapPin &shown)
{
    DetailNavigation nav = detailNavigation(home, shown);
    QPointer<HomeController> alive(&home);
    DetailPanel panel;
    panel.file = shown;
    panel.database = home.catalogueDatabase;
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
