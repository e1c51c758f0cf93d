#pragma once

#include <memory>

#include "dialogs/dialogs_commands.h"
#include "map/map_commands.h"
#include "phone/phone_commands.h"
#include "safety/safety_commands.h"
#include "search/search_commands.h"
#include "volumes/volumes_commands.h"

namespace corvanta {

class HomeController;

// Each subsystem's commands as the home screen's controls, banners and tools menu
// reach them; an entry left empty gets the subsystem's do-nothing set.
struct HomeCommandSet {
    std::shared_ptr<VolumesCommands> volumes;
    std::shared_ptr<SafetyCommands> safety;
    std::shared_ptr<MapCommands> map;
    std::shared_ptr<SearchCommands> search;
    std::shared_ptr<PhoneCommands> phone;
    std::shared_ptr<DialogsCommands> dialogs;
};

// The operations of other subsystems that the home screen hands over to, grouped by
// the subsystem that owns them, so each subsystem's work fills in only its own set.
class HomeCommands {
    Q_DISABLE_COPY_MOVE(HomeCommands)
public:
    explicit HomeCommands(HomeController &home, HomeCommandSet set = {});
    virtual ~HomeCommands();

    VolumesCommands &volumes() const { return *m_set.volumes; }
    SafetyCommands &safety() const { return *m_set.safety; }
    MapCommands &map() const { return *m_set.map; }
    SearchCommands &search() const { return *m_set.search; }
    PhoneCommands &phone() const { return *m_set.phone; }
    DialogsCommands &dialogs() const { return *m_set.dialogs; }

    // The shell's own.
    virtual void clearFileSelection();

protected:
    HomeController &home;

private:
    HomeCommandSet m_set;
};

} // namespace corvanta
