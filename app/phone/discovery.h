#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QUdpSocket;

namespace corvanta {

class TrustedDeviceStore;

// The pong for a datagram, when it is a ping of a paired phone with its current token;
// none for anything else.
std::optional<QByteArray> discoveryPong(
    const QByteArray &datagram, const TrustedDeviceStore &devices, const QString &hostName);

// Answers every datagram waiting on the discovery socket (Qt signals once for several):
// a pong from the same socket to each valid ping's sender, silence for the rest. Never
// logs, never fails, and is no phone activity.
void answerDiscoveryPing(QUdpSocket &socket, const TrustedDeviceStore &devices);

} // namespace corvanta
