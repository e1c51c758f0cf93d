#pragma once

#include "map/map_part.h"

namespace corvanta::testing {

// The map part with its pin reload counted instead of run. For tests that link the
// map layer.
class CountingPins final : public MapPart {
public:
    CountingPins(MapHost &host, int &refreshes)
        : MapPart(host)
        , count(refreshes)
    { }
    QCoro::Task<> _refreshPinsFromDb() override
    {
        ++count;
        co_return;
    }
    int &count;
};

} // namespace corvanta::testing
