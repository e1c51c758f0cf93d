/*
 * Answers discovery datagrams: the socket loop hands the bytes of each to discoveryPong(), which
 * parses them, checks type and credentials and builds the reply, and then sends what comes back.
 * Each refusal, from bad JSON to an unknown phone, is the same empty optional, so the loop has one
 * case to test before sending.
 */
#include "phone/discovery.h"

#include <QNetworkDatagram>
#include <QSysInfo>
#include <QUdpSocket>

#include <nlohmann/json.hpp>

#include "phone/trusted_devices.h"

namespace corvanta {

namespace {

// A string key's text, none when absent; throws when the key holds another type.
std::optional<QString> optionalText(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    // A key of the wrong type must not pass for an absent one; the throw ends in the catch of
    // discoveryPong(), so a numeric token gives no pong.
    if (!found->is_string())
        throw std::runtime_error("not a string");
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

std::optional<QByteArray> discoveryPong(
    const QByteArray &datagram, const TrustedDeviceStore &devices, const QString &hostName)
{
    try {
        // nlohmann rejects ill-formed UTF-8 inside strings, so the bytes go in as they are.
        const nlohmann::json ping = nlohmann::json::parse(datagram.toStdString());
        if (!ping.is_object())
            return std::nullopt;
        const auto type = ping.find("type");
        // The type is tested before the credentials, so other JSON traffic on the port does not
        // reach the device store.
        if (type == ping.end() || !type->is_string() || type->get_ref<const std::string &>() != "corvanta_ping")
            return std::nullopt;
        const std::optional<QString> deviceId = optionalText(ping, "device_id");
        const std::optional<QString> token = optionalText(ping, "token");
        if (!isTrustedDevice(devices, deviceId, token))
            return std::nullopt;
        nlohmann::ordered_json pong;
        pong["type"] = "corvanta_pong";
        pong["deviceName"] = hostName.toStdString();
        return QByteArray::fromStdString(pong.dump());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void answerDiscoveryPing(QUdpSocket &socket, const TrustedDeviceStore &devices)
{
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram ping = socket.receiveDatagram();
        if (!ping.isValid())
            break;
        const std::optional<QByteArray> pong = discoveryPong(ping.data(), devices, QSysInfo::machineHostName());
        if (pong)
            socket.writeDatagram(*pong, ping.senderAddress(), quint16(ping.senderPort()));
    }
}

} // namespace corvanta
