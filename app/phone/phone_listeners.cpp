/*
 * Binds one UDP socket and three TCP servers, and turns accepted descriptors into PhoneConnection
 * objects. A TCP server runs its accept callback, enters the result in its admission, and pauses
 * once full until a connection is destroyed. Transfer connections go to transferHandler after the
 * handshake, while HTTP ones get an HttpSession at once. The start calls for transfer and HTTP
 * store the shared TLS context before they listen, because the accept callbacks read it later. A
 * listener that fails to bind leaves its pointer null, which the port and count getters report as
 * 0.
 */
#include "phone/phone_listeners.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <openssl/ssl.h>

#include "core/log_service.h"
#include "core/loopback_endpoint.h"
#include "phone/phone_connection.h"

namespace corvanta {

namespace {

// What Qt lets wait between accepts while the cap is not reached.
constexpr int kPendingWhileOpen = 30;

} // namespace

PhoneListenOptions PhoneListenOptions::fromEnvironment()
{
    PhoneListenOptions options;
    // The order of the four numbers is fixed: discovery, transfer, HTTPS, loopback. Without the
    // variable the struct's defaults stay, so discovery remains on 54321.
    if (const std::optional<QList<quint16>> ports = phonePortsFromEnvironment()) {
        options.discoveryPort = ports->at(0);
        options.transferPort = ports->at(1);
        options.httpsPort = ports->at(2);
        options.loopbackPort = ports->at(3);
    }
    return options;
}

AdmittingTcpServer::AdmittingTcpServer(
    ConnectionAdmission::Limits limits, std::function<PhoneConnection *(qintptr)> accept, QObject *parent)
    : QTcpServer(parent)
    , m_admission(limits)
    , m_accept(std::move(accept))
{
    setMaxPendingConnections(kPendingWhileOpen);
}

void AdmittingTcpServer::incomingConnection(qintptr descriptor)
{
    PhoneConnection *connection = m_accept(descriptor);
    // Admission may choose older connections to make room. They are aborted below, once the new
    // connection's own signals are wired.
    const QList<QObject *> evicted = m_admission.admit(connection, connection->peerAddress());
    // The slot is freed on destruction, not on close, so a closed connection still waiting for
    // deleteLater counts as open. The pointer serves as a key here, as the derived object is
    // already gone.
    connect(connection, &QObject::destroyed, this, [this, connection] { released(connection); });
    connect(connection, &PhoneConnection::verified, this, [this, connection] { m_admission.verify(connection); });
    for (QObject *victim : evicted)
        static_cast<PhoneConnection *>(victim)->abort();
    if (m_admission.isFull()) {
        // Qt's accept loop stops before the next accept only on a full pending list.
        setMaxPendingConnections(0);
        // The pause stops the socket notifier for later event loop turns. Both steps are undone
        // together in released().
        pauseAccepting();
    }
}

void AdmittingTcpServer::released(QObject *connection)
{
    m_admission.release(connection);
    // A pending limit of 0 doubles as the mark that accepting was paused, so a release below the
    // cap does not resume a listener that was running.
    if (!m_admission.isFull() && maxPendingConnections() == 0) {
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
        // m_discovery stays null, so discoveryPort() answers 0.
        delete socket;
        return;
    }
    m_discovery = socket;
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] {
        // The handler is looked up at each signal, so it may be set after the socket is bound.
        if (discoveryHandler) {
            discoveryHandler(*socket);
            return;
        }
        // Datagrams nobody handles are still read, since Qt does not signal readyRead again while
        // earlier ones lie unread.
        while (socket->hasPendingDatagrams())
            socket->receiveDatagram();
    });
}

void PhoneServer::startTransferServer(TlsContext context)
{
    m_context = context;
    auto *server = new AdmittingTcpServer(
        m_options.transferLimits, [this](qintptr descriptor) { return acceptTransfer(descriptor); }, this);
    if (!server->listen(m_options.anyAddress, m_options.transferPort)) {
        log(QStringLiteral("TCP server error: ") + server->errorString());
        delete server;
        return;
    }
    m_transfer = server;
}

PhoneConnection *PhoneServer::acceptTransfer(qintptr descriptor)
{
    auto *connection = new PhoneConnection(descriptor, m_context.get(), this);
    connect(connection, &PhoneConnection::handshakeFailed, this, [this, connection](const QString &error) {
        m_strangerLog->log(QStringLiteral("[TCP]"), connection->peerAddress(),
            QStringLiteral("[TCP] connessione rifiutata: ") + error);
    });
    connect(connection, &PhoneConnection::ready, this, [this, connection] {
        if (transferHandler)
            transferHandler(connection);
        else
            connection->close();
    });
    // Deleting the closed connection is what gives its admission slot back.
    connect(connection, &PhoneConnection::closed, connection, &QObject::deleteLater);
    return connection;
}

PhoneConnection *PhoneServer::acceptHttp(qintptr descriptor, ApiListener listener)
{
    // The loopback listener passes no TLS context. The transfer and HTTPS listeners pass the
    // stored one.
    auto *connection = new PhoneConnection(descriptor, listener == ApiListener::Https ? m_context.get() : nullptr);
    auto *session = new HttpSession(connection, listener, httpHandlers, *m_strangerLog, this);
    connect(session, &HttpSession::finished, session, &QObject::deleteLater);
    return connection;
}

void PhoneServer::startHttpListeners(TlsContext context)
{
    m_context = context;
    QStringList failures;
    auto *https = new AdmittingTcpServer(
        m_options.httpLimits, [this](qintptr d) { return acceptHttp(d, ApiListener::Https); }, this);
    if (https->listen(m_options.anyAddress, m_options.httpsPort)) {
        m_https = https;
        log(QStringLiteral("HTTPS server avviato su porta %1").arg(https->serverPort()));
    } else {
        failures << QStringLiteral("porta %1: %2").arg(m_options.httpsPort).arg(https->errorString());
        delete https;
    }
    auto *loopback = new AdmittingTcpServer(
        m_options.httpLimits, [this](qintptr d) { return acceptHttp(d, ApiListener::Loopback); }, this);
    if (loopback->listen(m_options.loopbackAddress, m_options.loopbackPort)) {
        m_loopback = loopback;
        // The program's pages and screens ask the port really bound.
        setLoopbackPort(loopback->serverPort());
        log(QStringLiteral("HTTP WebView server avviato su %1:%2")
                .arg(m_options.loopbackAddress.toString())
                .arg(loopback->serverPort()));
    } else {
        failures << QStringLiteral("porta %1: %2").arg(m_options.loopbackPort).arg(loopback->errorString());
        delete loopback;
    }
    // Thrown after both attempts, so a listener that did bind goes on serving. With port 54323
    // taken, the loopback server runs and the message begins with "porta 54323: ".
    if (!failures.isEmpty())
        throw ListenerBindError(failures.join(QStringLiteral("; ")).toStdString());
}

quint16 PhoneServer::discoveryPort() const
{
    // The port really bound, which differs from the option when that is 0 and the system picks
    // one.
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

int PhoneServer::transferConnectionCount() const
{
    return m_transfer ? m_transfer->openCount() : 0;
}

} // namespace corvanta
