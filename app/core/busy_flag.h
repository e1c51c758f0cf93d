#pragma once

#include <functional>
#include <utility>

namespace corvanta {

// Holds a busy flag set for one job and clears it on every way out of the job
// (return, exception, a coroutine frame destroyed half-way). The setter goes
// through the owner's redraw request, so the clear is drawn like the set.
class BusyFlag final {
public:
    using Setter = std::function<void(bool)>;

    explicit BusyFlag(Setter setter)
        : m_setter(std::move(setter))
    {
        m_setter(true);
    }
    ~BusyFlag() { release(); }
    BusyFlag(const BusyFlag &) = delete;
    BusyFlag &operator=(const BusyFlag &) = delete;

    // Clears now (the job's normal end), once.
    void release()
    {
        if (m_setter) {
            Setter setter = std::move(m_setter);
            m_setter = nullptr;
            setter(false);
        }
    }

private:
    Setter m_setter;
};

} // namespace corvanta
