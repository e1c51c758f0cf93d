#include "safety/safety_part.h"

namespace corvanta {

QCoro::Task<> SafetyPart::rescueOrphans(qint64 volumeId)
{
    Q_UNUSED(volumeId)
    co_return;
}

} // namespace corvanta
