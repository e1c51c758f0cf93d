/*
 * Hands back one optional list as it stands: an empty list is a listing that found nothing, no
 * value is one that failed.
 */
#pragma once

#include "platform/network_interfaces.h"

namespace corvanta::testing {

// Answers the interfaces a test sets, or a failed listing.
class FakeInterfaceLister final : public InterfaceLister {
public:
    std::optional<QList<NetworkInterfaceInfo>> result = QList<NetworkInterfaceInfo>();

    void add(const QString &name, const QStringList &addresses)
    {
        NetworkInterfaceInfo info;
        info.name = name;
        for (const QString &address : addresses)
            info.ipv4Addresses << QHostAddress(address);
        // After fail() there is no list to append to; adding an interface makes the listing
        // succeed again.
        if (!result)
            result.emplace();
        result->append(info);
    }
    void fail() { result.reset(); }

    std::optional<QList<NetworkInterfaceInfo>> interfaces() const override { return result; }
};

} // namespace corvanta::testing
