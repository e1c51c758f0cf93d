#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <functional>
#include <stdexcept>

#include "phone/http_session.h"
#include "phone/tls_identity.h"

class QUdpSocket;

namespace corvanta {

class PhoneConnection;

// The HTTPS or the loopback listener could not bind its port.
class ListenerBindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the four listeners bind; tests use port 0 and 127.0.0.1.
struct PhoneListenOptions {
    QHostAddress anyAddress = QHostAddress::AnyIPv4;
    QHostAddress loopbackAddress = QHostAddress::LocalHost;
    quint16 discoveryPort = 54321;
    quint16 transferPort = 54322;
    quint16 httpsPort = 54323;
    quint16 loopbackPort = 54324;
    int httpConnectionCap = 64;
    // Each transfer request may hold 256 MiB of text; all of them together at most 1 GiB.
    int transferConnectionCap = 16;

    // The defaults, with the ports of CORVANTA_PHONE_PORTS (four numbers) when set.
    static PhoneListenOptions fromEnvironment();
};

// A TCP listener handing each accepted descriptor over, with at most `cap` open at
// once; further clients wait in the system's backlog.
class CappedTcpServer final : public QTcpServer {
    Q_OBJECT
public:
    CappedTcpServer(int cap, std::function<QObject *(qintptr)> accept, QObject *parent = nullptr);
    int openCount() const { return m_open; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void released();

    int m_cap;
    int m_open = 0;
    std::function<QObject *(qintptr)> m_accept;
};

// The phone link's four listeners.
class PhoneServer final : public QObject {
    Q_OBJECT
public:
    using DiscoveryHandler = std::function<void(QUdpSocket &)>;
    // Takes the connection once its TLS handshake is done; it deletes itself once closed.
    using TransferHandler = std::function<void(PhoneConnection *)>;

    explicit PhoneServer(PhoneListenOptions options, QObject *parent = nullptr);
    ~PhoneServer() override;

    void setOptions(PhoneListenOptions options) { m_options = std::move(options); }

    DiscoveryHandler discoveryHandler;
    TransferHandler transferHandler;
    HttpHandlers httpHandlers;

    // Fails silently.
    void startDiscoveryListener();
    // Logs "TCP server error: <error>" when it cannot listen.
    void startTransferServer(TlsContext context);
    // Tries both; then throws ListenerBindError naming the port of a failure.
    void startHttpListeners(TlsContext context);

    quint16 discoveryPort() const;
    quint16 transferPort() const;
    quint16 httpsPort() const;
    quint16 loopbackPort() const;
    // Connections open on the HTTPS and the loopback listener together.
    int httpConnectionCount() const;

private:
    QObject *acceptTransfer(qintptr descriptor);
    QObject *acceptHttp(qintptr descriptor, ApiListener listener);

    PhoneListenOptions m_options;
    TlsContext m_context;
    QUdpSocket *m_discovery = nullptr;
    CappedTcpServer *m_transfer = nullptr;
    CappedTcpServer *m_https = nullptr;
    CappedTcpServer *m_loopback = nullptr;
};

} // namespace corvanta
