#include "phone/phone_listeners.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>

#include <openssl/ssl.h>

#include "core/log_service.h"
#include "phone/phone_connection.h"

namespace corvanta {

namespace {

// What Qt lets wait between accepts while the cap is not reached.
constexpr int kPendingWhileOpen = 30;

} // namespace

PhoneListenOptions PhoneListenOptions::fromEnvironment()
{
    PhoneListenOptions options;
    const QString value = qEnvironmentVariable("CORVANTA_PHONE_PORTS");
    QList<quint16> ports;
    static const QRegularExpression number(QStringLiteral("\\d+"));
    for (auto it = number.globalMatch(value); it.hasNext();) {
        bool ok = false;
        const uint port = it.next().captured().toUInt(&ok);
        if (ok && port <= 65535)
            ports << quint16(port);
    }
    if (ports.size() == 4) {
        options.discoveryPort = ports[0];
        options.transferPort = ports[1];
        options.httpsPort = ports[2];
        options.loopbackPort = ports[3];
    }
    return options;
}

CappedTcpServer::CappedTcpServer(int cap, std::function<QObject *(qintptr)> accept, QObject *parent)
    : QTcpServer(parent)
    , m_cap(qMax(1, cap))
    , m_accept(std::move(accept))
{
    setMaxPendingConnections(kPendingWhileOpen);
}

void CappedTcpServer::incomingConnection(qintptr descriptor)
{
    QObject *connection = m_accept(descriptor);
    ++m_open;
    connect(connection, &QObject::destroyed, this, &CappedTcpServer::released);
    if (m_open >= m_cap) {
        // Qt's accept loop stops before the next accept only on a full pending list.
        setMaxPendingConnections(0);
        pauseAccepting();
    }
}

void CappedTcpServer::released()
{
    --m_open;
    if (m_open < m_cap && maxPendingConnections() == 0) {
        setMaxPendingConnections(kPendingWhileOpen);
        resumeAccepting();
    }
}

PhoneServer::PhoneServer(PhoneListenOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{ }

PhoneServer::~PhoneServer() = default;

void PhoneServer::startDiscoveryListener()
{
    auto *socket = new QUdpSocket(this);
    // Without DontShareAddress a taken port would be shared without a word.
    if (!socket->bind(m_options.anyAddress, m_options.discoveryPort, QAbstractSocket::DontShareAddress)) {
        delete socket;
        return;
    }
    m_discovery = socket;
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] {
        if (discoveryHandler) {
            discoveryHandler(*socket);
            return;
        }
        while (socket->hasPendingDatagrams())
            socket->receiveDatagram();
    });
}

void PhoneServer::startTransferServer(TlsContext context)
{
    m_context = context;
    auto *server = new CappedTcpServer(
        m_options.transferConnectionCap, [this](qintptr descriptor) { return acceptTransfer(descriptor); }, this);
    if (!server->listen(m_options.anyAddress, m_options.transferPort)) {
        log(QStringLiteral("TCP server error: ") + server->errorString());
        delete server;
        return;
    }
    m_transfer = server;
}

QObject *PhoneServer::acceptTransfer(qintptr descriptor)
{
    auto *connection = new PhoneConnection(descriptor, m_context.get(), this);
    connect(connection, &PhoneConnection::handshakeFailed, this,
        [](const QString &error) { log(QStringLiteral("[TCP] connessione rifiutata: ") + error); });
    connect(connection, &PhoneConnection::ready, this, [this, connection] {
        if (transferHandler)
            transferHandler(connection);
        else
            connection->close();
    });
    connect(connection, &PhoneConnection::closed, connection, &QObject::deleteLater);
    return connection;
}

QObject *PhoneServer::acceptHttp(qintptr descriptor, ApiListener listener)
{
    auto *connection = new PhoneConnection(descriptor, listener == ApiListener::Https ? m_context.get() : nullptr);
    auto *session = new HttpSession(connection, listener, httpHandlers, this);
    connect(session, &HttpSession::finished, session, &QObject::deleteLater);
    return session;
}

void PhoneServer::startHttpListeners(TlsContext context)
{
    m_context = context;
    QStringList failures;
    auto *https = new CappedTcpServer(
        m_options.httpConnectionCap, [this](qintptr d) { return acceptHttp(d, ApiListener::Https); }, this);
    if (https->listen(m_options.anyAddress, m_options.httpsPort)) {
        m_https = https;
        log(QStringLiteral("HTTPS server avviato su porta %1").arg(https->serverPort()));
    } else {
        failures << QStringLiteral("porta %1: %2").arg(m_options.httpsPort).arg(https->errorString());
        delete https;
    }
    auto *loopback = new CappedTcpServer(
        m_options.httpConnectionCap, [this](qintptr d) { return acceptHttp(d, ApiListener::Loopback); }, this);
    if (loopback->listen(m_options.loopbackAddress, m_options.loopbackPort)) {
        m_loopback = loopback;
        log(QStringLiteral("HTTP WebView server avviato su %1:%2")
                .arg(m_options.loopbackAddress.toString())
                .arg(loopback->serverPort()));
    } else {
        failures << QStringLiteral("porta %1: %2").arg(m_options.loopbackPort).arg(loopback->errorString());
        delete loopback;
    }
    if (!failures.isEmpty())
        throw ListenerBindError(failures.join(QStringLiteral("; ")).toStdString());
}

quint16 PhoneServer::discoveryPort() const
{
    return m_discovery ? m_discovery->localPort() : 0;
}

quint16 PhoneServer::transferPort() const
{
    return m_transfer ? m_transfer->serverPort() : 0;
}

quint16 PhoneServer::httpsPort() const
{
    return m_https ? m_https->serverPort() : 0;
}

quint16 PhoneServer::loopbackPort() const
{
    return m_loopback ? m_loopback->serverPort() : 0;
}

} // namespace corvanta

namespace corvanta {

int PhoneServer::httpConnectionCount() const
{
    return (m_https ? m_https->openCount() : 0) + (m_loopback ? m_loopback->openCount() : 0);
}

} // namespace corvanta
