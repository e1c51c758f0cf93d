#pragma once

#include <QString>

namespace corvanta {

// What the phone link needs of the program around it; the shell implements it.
class PhoneHost {
public:
    virtual ~PhoneHost() = default;
    virtual void setDataDir(const QString &path) = 0;
    virtual void setSkipWhatsApp(bool skip) = 0;
    // The first-run welcome has been closed.
    virtual void completeFirstScanDone() = 0;
    // Phone state the screen shows has changed.
    virtual void phoneStateChanged() = 0;
};

} // namespace corvanta
