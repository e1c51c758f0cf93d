#pragma once

#include <utility>

class QObject;

namespace corvanta {

// What every part of the home controller needs of the controller that owns it. Each
// part declares its own interface on top of this one; the shell implements them.
class PartHost {
public:
    virtual ~PartHost() = default;

    // Lives exactly as long as the parts: work that resumes after a wait checks it.
    virtual QObject *context() = 0;
    // The home screen still exists (false once the controller is disposed).
    virtual bool homeExists() const = 0;
    // One change notification: a redraw while the home screen exists.
    virtual void notifyChanged() = 0;
};

// Applies a change to a part's state, then sends its one notification.
template<typename F>
void applyChange(PartHost &host, F &&change)
{
    std::forward<F>(change)();
    host.notifyChanged();
}

} // namespace corvanta
