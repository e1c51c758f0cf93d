#pragma once

#include "platform/idle_source.h"

namespace corvanta::testing {

// An idle source that answers what the test sets; installed for its lifetime.
class FakeIdleSource final : public platform::IdleTimeSource {
public:
    FakeIdleSource() { platform::setIdleTimeSource(this); }
    ~FakeIdleSource() override { platform::setIdleTimeSource(nullptr); }
    FakeIdleSource(const FakeIdleSource &) = delete;
    FakeIdleSource &operator=(const FakeIdleSource &) = delete;

    QCoro::Task<platform::IdleReading> idleTime() override
    {
        // A copy: QCoro moves a member given to co_return.
        const platform::IdleReading answer = reading;
        co_return answer;
    }

    platform::IdleReading reading;
};

} // namespace corvanta::testing
