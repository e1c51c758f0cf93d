#pragma once

#include "core/part_host.h"

namespace corvanta {

// What the dialogs part needs of the program around it; the shell implements it.
class DialogsHost : public virtual PartHost {
public:
    // Declining the agreement closes the window (the program may stay in the tray).
    virtual void closeMainWindow() = 0;
};

} // namespace corvanta
