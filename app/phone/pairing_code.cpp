/*
 * Supplies what a pairing offer is made of: a random code, the address the phone should reach and
 * the JSON that carries both in the QR symbol, plus the owner ids a phone may not take. The
 * functions keep no state; the code's lifetime and the counting of wrong codes are left to the
 * caller.
 */
#include "phone/pairing_code.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include "core/log_service.h"
#include "platform/network_interfaces.h"

namespace corvanta {

QString drawPairingCode()
{
    // The upper bound is exclusive, so 999999 is the largest draw and no code has a leading zero.
    return QString::number(QRandomGenerator::system()->bounded(100000, 1000000));
}

QString choosePairingAddress(const InterfaceLister *lister)
{
    const QString fallback = QStringLiteral("127.0.0.1");
    if (!lister)
        return fallback;
    std::optional<QList<NetworkInterfaceInfo>> interfaces;
    try {
        interfaces = lister->interfaces();
    } catch (const std::exception &) {
    }
    if (!interfaces)
        return fallback;
    std::optional<QString> best;
    int bestSecond = -1;
    for (const NetworkInterfaceInfo &info : *interfaces) {
        for (const QHostAddress &ip : info.ipv4Addresses) {
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal())
                continue;
            const QString text = ip.toString();
            log(QStringLiteral("CORVANTA: interface=") + info.name + QStringLiteral(" ip=") + text);
            if (text.startsWith(QLatin1String("192.168.")))
                return text;
            if (text.startsWith(QLatin1String("10.")) || text.startsWith(QLatin1String("172."))) {
                bool isNumber = false;
                int second = text.section(QLatin1Char('.'), 1, 1).toInt(&isNumber);
                if (!isNumber)
                    second = 0;
                if (second > bestSecond) {
                    best = text;
                    bestSecond = second;
                }
            }
        }
    }
    return best.value_or(fallback);
}

QByteArray pairingQrContent(const QString &address, quint16 port, const QString &code, const QString &fingerprint)
{
    nlohmann::ordered_json content;
    content["ip"] = address.toStdString();
    content["port"] = port;
    content["code"] = code.toStdString();
    content["fp"] = fingerprint.toStdString();
    return QByteArray::fromStdString(content.dump());
}

QStringList builtInOwnerIds()
{
    return {QStringLiteral("local"), QStringLiteral("pc_local"), QStringLiteral("ICLOUD"), QStringLiteral("android"),
        QStringLiteral("__none__")};
}

} // namespace corvanta
