#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace corvanta {

// The program's own loopback listener as its pages and screens reach it: the port it
// really bound and the secret made at each start. Any local program can connect to
// 127.0.0.1, so only requests carrying the secret are the program's own.
inline constexpr char kLoopbackSecretParameter[] = "key";
inline constexpr quint16 kDefaultLoopbackPort = 54324;

// The four phone-link ports (discovery, transfer, HTTPS, loopback) that
// CORVANTA_PHONE_PORTS names, when it names four.
std::optional<QList<quint16>> phonePortsFromEnvironment();

// The loopback port: the bound one once the listener is up, before that the one it
// is to bind.
quint16 loopbackPort();
void setLoopbackPort(quint16 port);
// "127.0.0.1" unless a test moves it.
QString loopbackHostName();
void setLoopbackHostName(const QString &host);
// "http://<host>:<port>".
QString loopbackOrigin();

// 64 hexadecimal characters from the system's secure source, the same for the whole run.
QString loopbackSecret();
// Compares in constant time.
bool isLoopbackSecret(QStringView candidate);
// The address with "key=<secret>" added to its query.
QUrl withLoopbackSecret(const QUrl &url);

} // namespace corvanta
