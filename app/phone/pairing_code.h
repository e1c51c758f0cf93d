#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvanta {

class InterfaceLister;

inline constexpr qint64 kPairingCodeLifetimeMs = 300'000;
// Wrong codes one pending code survives; the next wrong one withdraws it (an open
// pairing dialog then shows a fresh one).
inline constexpr int kMaxWrongPairingCodes = 10;
// Wrong codes one address may send while the user pairs; its later tries are not
// even compared, so one host alone can neither guess on nor withdraw the code.
inline constexpr int kWrongPairingCodesPerAddress = 5;
inline constexpr quint16 kDefaultPairingPort = 54323;

// Six decimal digits, uniform over 100000-999999, from the system's secure source.
QString drawPairingCode();

// The IPv4 address the phone is told to reach: the first 192.168.x.x address, else the
// 10.x or 172.x candidate with the largest second number (the first of equals), else
// 127.0.0.1 (also when the listing fails). Logs each address looked at.
QString choosePairingAddress(const InterfaceLister *lister);

// The QR content: compact JSON {"ip","port","code","fp"} in that order.
QByteArray pairingQrContent(const QString &address, quint16 port, const QString &code, const QString &fingerprint);

// Ids the computer itself uses as owner of settings and copies; a phone paired under
// one of them would write the computer's settings and delete its copy rows.
QStringList builtInOwnerIds();

} // namespace corvanta
