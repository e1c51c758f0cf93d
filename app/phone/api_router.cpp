/*
 * Maps a request's path and method to one of a fixed set of routes and runs the handler stored for
 * it. The same matching also decides how large a body may be, so the size limit and the dispatch
 * agree on which route a request belongs to. Handlers sit in an array indexed by the route's enum
 * value, and a route without one is answered as not found.
 */
#include "phone/api_router.h"

namespace corvanta {

namespace {

struct RouteName {
    ApiRoute route;
    const char *name;
};

// Keep one entry per enum value. An entry left out would be zero-filled, that is, route Needed
// with an empty name, and would match an empty path.
constexpr RouteName kRoutes[kApiRouteCount] = {
    {ApiRoute::Needed, "needed"},
    {ApiRoute::KnownByMeta, "known_by_meta"},
    {ApiRoute::Synced, "synced"},
    {ApiRoute::Volumes, "volumes"},
    {ApiRoute::Files, "files"},
    {ApiRoute::UnsafeNames, "unsafe_names"},
    {ApiRoute::Stats, "stats"},
    {ApiRoute::TestCounts, "test_counts"},
    {ApiRoute::TestTriggerScan, "test_trigger_scan"},
    {ApiRoute::Safety, "safety"},
    {ApiRoute::LastSync, "last_sync"},
    {ApiRoute::UpdateDevice, "update_device"},
    {ApiRoute::PairingCode, "pairing_code"},
    {ApiRoute::Merge, "merge"},
    {ApiRoute::OtgKeys, "otg-keys"},
    {ApiRoute::SafeStatus, "safe_status"},
    {ApiRoute::Image, "image"},
    {ApiRoute::Download, "download"},
    {ApiRoute::ThumbnailsBatch, "thumbnails_batch"},
    {ApiRoute::Thumbnail, "thumbnail"},
};

// A new route that takes a large JSON body must be listed here; the default leaves it with the
// small limit.
bool hasJsonBody(ApiRoute route)
{
    switch (route) {
    case ApiRoute::Needed:
    case ApiRoute::KnownByMeta:
    case ApiRoute::UpdateDevice:
    case ApiRoute::Merge:
    case ApiRoute::OtgKeys:
    case ApiRoute::ThumbnailsBatch:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<ApiRoute> matchApiRoute(const QString &path, const QByteArray &method)
{
    for (const RouteName &entry : kRoutes) {
        const QLatin1String name(entry.name);
        bool matches = path == name;
        // One extra leading slash is tolerated: "/needed" has 7 characters against 6 and ends with
        // the name, so it matches, while "x/needed" does not. The batch route accepts its exact
        // name only.
        if (entry.route != ApiRoute::ThumbnailsBatch)
            matches = matches
                || (path.size() == name.size() + 1 && path.startsWith(QLatin1Char('/')) && path.endsWith(name));
        // With another method the loop runs on, finds no other entry and returns none, so a GET of
        // otg-keys also gets the 64 KiB body limit.
        if (entry.route == ApiRoute::OtgKeys && method != "POST")
            matches = false;
        if (matches)
            return entry.route;
    }
    return std::nullopt;
}

qint64 apiBodyLimit(const QString &path, const QByteArray &method)
{
    const std::optional<ApiRoute> route = matchApiRoute(path, method);
    return route && hasJsonBody(*route) ? kJsonBodyLimit : kSmallBodyLimit;
}

ApiRouter::ApiRouter(std::function<void()> markPhoneActivity)
    : m_markPhoneActivity(std::move(markPhoneActivity))
{ }

void ApiRouter::setSlot(ApiRoute route, ApiSlot slot)
{
    m_slots[size_t(route)] = std::move(slot);
}

QCoro::Task<ApiReply> ApiRouter::handleApiRequest(ApiRequest request)
{
    const std::optional<ApiRoute> route = matchApiRoute(request.path, request.method);
    // Only a paired phone holds the background jobs back: the program's own pages
    // ask the loopback listener for thumbnails on every pin refresh, and a host
    // polling for a pairing code is no phone at work either.
    if (request.verifiedDeviceId && m_markPhoneActivity)
        m_markPhoneActivity();
    // Tested after the activity mark, so a verified phone counts as active even when it asks for
    // an unknown path.
    if (!route || !m_slots[size_t(*route)])
        co_return notFoundReply();
    // Copied: a slot replaced while this request awaits must stay alive.
    ApiSlot slot = m_slots[size_t(*route)];
    try {
        // The request is moved away here and must not be read afterwards.
        QCoro::Task<ApiReply> serving = slot(std::move(request));
        ApiReply reply = co_await std::move(serving);
        co_return reply;
    } catch (...) {
    }
    co_return serverErrorReply();
}

} // namespace corvanta
