/*
 * Binds a phone link's listeners to loopback with port 0, so real ports are known only after
 * starting.
 */
#include "kit/bench_phone.h"

#include "phone/phone_part.h"

namespace corvanta::bench {

void listenOnLoopback(PhonePart &part)
{
    PhoneListenOptions options;
    options.anyAddress = QHostAddress::LocalHost;
    options.discoveryPort = options.transferPort = options.httpsPort = options.loopbackPort = 0;
    part.setListenOptions(options);
}

} // namespace corvanta::bench
