#pragma once

#include <array>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "phone/api_types.h"

namespace corvanta {

// The phone API's routes in dispatch order; the first match serves a request.
enum class ApiRoute {
    Needed,
    KnownByMeta,
    Synced,
    Volumes,
    Files,
    UnsafeNames,
    Stats,
    TestCounts,
    TestTriggerScan,
    Safety,
    LastSync,
    UpdateDevice,
    PairingCode,
    Merge,
    OtgKeys,
    SafeStatus,
    Image,
    Download,
    ThumbnailsBatch,
    Thumbnail,
};
inline constexpr int kApiRouteCount = 20;

// The route a request path (as ApiRequest::path) selects, if any.
std::optional<ApiRoute> matchApiRoute(const QString &path, const QByteArray &method);

inline constexpr qint64 kJsonBodyLimit = 256LL * 1024 * 1024;
inline constexpr qint64 kSmallBodyLimit = 64LL * 1024;
// How many body bytes a request for this path may bring.
qint64 apiBodyLimit(const QString &path, const QByteArray &method);

using ApiSlot = std::function<QCoro::Task<ApiReply>(ApiRequest)>;

// Dispatches the requests the gate let through to the route slots. An empty slot
// answers 404 like an unknown path; a slot that throws answers 500, or 400 when its
// JSON body passed the bounds.
class ApiRouter {
public:
    explicit ApiRouter(std::function<void()> markPhoneActivity);

    void setSlot(ApiRoute route, ApiSlot slot);
    QCoro::Task<ApiReply> handleApiRequest(ApiRequest request);

private:
    std::function<void()> m_markPhoneActivity;
    std::array<ApiSlot, kApiRouteCount> m_slots;
};

} // namespace corvanta
