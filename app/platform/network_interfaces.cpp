/*
 * Asks Qt for the machine's interfaces and reduces each valid one to its name and its IPv4
 * addresses, other protocols left out.
 */
#include "platform/network_interfaces.h"

#include <QNetworkInterface>

namespace corvanta {

std::optional<QList<NetworkInterfaceInfo>> SystemInterfaceLister::interfaces() const
{
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    QList<NetworkInterfaceInfo> out;
    for (const QNetworkInterface &interface : all) {
        if (!interface.isValid())
            continue;
        NetworkInterfaceInfo info;
        info.name = interface.name();
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                info.ipv4Addresses << entry.ip();
        }
        // Kept even without an IPv4 address, so its address list may be empty.
        out << info;
    }
    return out;
}

} // namespace corvanta
