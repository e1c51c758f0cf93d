#pragma once

#include <optional>

#include "phone/api_types.h"

namespace corvanta {

class TrustedDeviceStore;

inline constexpr const char *kDeviceIdHeader = "x-corvanta-device-id";
inline constexpr const char *kDeviceTokenHeader = "x-corvanta-token";

bool isLoopbackRequest(const ApiRequest &request);
// The request names the run's loopback secret: it comes from the program's own pages
// or screens, not from another program or another account of this computer.
bool carriesLoopbackSecret(const ApiRequest &request);

// The gate in front of the router on both HTTP listeners. Sets the request's
// verifiedDeviceId when its headers name a paired phone; answers the refusal (403)
// when the request may not pass, none when it goes on to the router.
std::optional<ApiReply> requireTrustedDevice(ApiRequest &request, const TrustedDeviceStore &store);

} // namespace corvanta
