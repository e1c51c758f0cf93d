/*
 * Holds where the program's own loopback listener is reached and the secret its requests carry.
 * The host and port sit in one mutex-guarded state that the setters change, while the secret is
 * made on first use and then stays fixed. Addresses are built from these values with
 * loopbackOrigin and withLoopbackSecret, and isLoopbackSecret checks what comes back.
 */
#include "core/loopback_endpoint.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>


namespace corvanta {

namespace {

struct Endpoint {
    QMutex mutex;
    QString host = QStringLiteral("127.0.0.1");
    // Empty until setLoopbackPort is called; loopbackPort then stops looking at the environment.
    std::optional<quint16> port;
};

Endpoint &endpoint()
{
    static Endpoint *e = new Endpoint; // read by late requests during exit
    return *e;
}

QString makeSecret()
{
    // Eight words of 32 bits are 32 bytes, which toHex writes as 64 characters.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

} // namespace

std::optional<QList<quint16>> phonePortsFromEnvironment()
{
    const QString value = qEnvironmentVariable("CORVANTA_PHONE_PORTS");
    QList<quint16> ports;
    static const QRegularExpression number(QStringLiteral("\\d+"));
    // Any text between the digits separates, so "5001,5002 5003;5004" gives four ports. A number
    // above 65535 is left out, which makes a list of four count as three and be refused as a
    // whole.
    for (auto it = number.globalMatch(value); it.hasNext();) {
        bool ok = false;
        const uint port = it.next().captured().toUInt(&ok);
        if (ok && port <= 65535)
            ports << quint16(port);
    }
    if (ports.size() != 4)
        return std::nullopt;
    return ports;
}

quint16 loopbackPort()
{
    Endpoint &e = endpoint();
    QMutexLocker lock(&e.mutex);
    if (e.port)
        return *e.port;
    const std::optional<QList<quint16>> configured = phonePortsFromEnvironment();
    // Index 3 exists because phonePortsFromEnvironment returns either exactly four ports or none.
    return configured ? configured->at(3) : kDefaultLoopbackPort;
}

void setLoopbackPort(quint16 port)
{
    Endpoint &e = endpoint();
    QMutexLocker lock(&e.mutex);
    e.port = port;
}

QString loopbackHostName()
{
    Endpoint &e = endpoint();
    QMutexLocker lock(&e.mutex);
    return e.host;
}

void setLoopbackHostName(const QString &host)
{
    Endpoint &e = endpoint();
    QMutexLocker lock(&e.mutex);
    e.host = host;
}

QString loopbackOrigin()
{
    // Each getter takes and releases the mutex in turn; holding it here would deadlock.
    return QStringLiteral("http://") + loopbackHostName() + QLatin1Char(':') + QString::number(loopbackPort());
}

QString loopbackSecret()
{
    static const QString secret = makeSecret();
    return secret;
}

bool isLoopbackSecret(QStringView candidate)
{
    const QString secret = loopbackSecret();
    // Leaving early tells only that the length is wrong, and the length is fixed at 64 for every
    // run.
    if (candidate.size() != secret.size())
        return false;
    char16_t difference = 0;
    // Differences are gathered with OR over all characters, so the time taken doesn't show where
    // the first wrong one stands.
    for (qsizetype i = 0; i < secret.size(); ++i)
        difference |= char16_t(candidate[i].unicode() ^ secret[i].unicode());
    return difference == 0;
}

QUrl withLoopbackSecret(const QUrl &url)
{
    QUrl out = url;
    const QString query = out.query(QUrl::FullyEncoded);
    const QString pair = QLatin1String(kLoopbackSecretParameter) + QLatin1Char('=') + loopbackSecret();
    // An address ending in "?a=1" comes to end in "?a=1&key=" and the secret. The existing query
    // is read and set in encoded form, so its escapes survive.
    out.setQuery(query.isEmpty() ? pair : query + QLatin1Char('&') + pair, QUrl::StrictMode);
    return out;
}

} // namespace corvanta
