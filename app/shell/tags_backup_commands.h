#pragma once

#include "dialogs/dialogs_commands.h"

namespace corvanta {

class HomeController;

// The dialogs command set with the tags backup entries filled in: the chooser, the
// export and the import of the search work, over this controller.
class TagsBackupCommands : public DialogsCommands {
public:
    explicit TagsBackupCommands(HomeController &home);

    QCoro::Task<std::optional<QString>> showTagsBackupChooser() override;
    QCoro::Task<> exportTagsAndDescriptions() override;
    QCoro::Task<> importTagsAndDescriptions() override;

private:
    HomeController &m_home;
};

} // namespace corvanta
