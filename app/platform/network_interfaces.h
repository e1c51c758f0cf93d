#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace corvanta {

struct NetworkInterfaceInfo {
    QString name;
    QList<QHostAddress> ipv4Addresses; // in the system's order
};

// The computer's network interfaces with their IPv4 addresses, in the order the
// system lists them; none when the listing fails. Tests give a fake.
class InterfaceLister {
public:
    virtual ~InterfaceLister() = default;
    virtual std::optional<QList<NetworkInterfaceInfo>> interfaces() const = 0;
};

class SystemInterfaceLister final : public InterfaceLister {
public:
    std::optional<QList<NetworkInterfaceInfo>> interfaces() const override;
};

} // namespace corvanta
