#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <functional>
#include <stdexcept>

#include "phone/connection_admission.h"
#include "phone/http_session.h"
#include "phone/log_throttle.h"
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
    // Connections without credentials share a small pool, a few per address; paired
    // phones have slots of their own.
    ConnectionAdmission::Limits httpLimits{32, 8, 64};
    // A verified transfer request may hold 256 MiB of text; all of them together at most 1 GiB.
    ConnectionAdmission::Limits transferLimits{16, 4, 16};

    // The defaults, with the ports of CORVANTA_PHONE_PORTS (four numbers) when set.
    static PhoneListenOptions fromEnvironment();
};

// A TCP listener handing each accepted descriptor over as a connection, admitted as
// ConnectionAdmission rules; while every slot is taken, further clients wait in the
// system's backlog.
class AdmittingTcpServer final : public QTcpServer {
    Q_OBJECT
public:
    AdmittingTcpServer(
        ConnectionAdmission::Limits limits, std::function<PhoneConnection *(qintptr)> accept, QObject *parent = nullptr);
    int openCount() const { return m_admission.openCount(); }
    const ConnectionAdmission &admission() const { return m_admission; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void released(QObject *connection);

    ConnectionAdmission m_admission;
    std::function<PhoneConnection *(qintptr)> m_accept;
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
    // Where lines that strangers cause go; the server's own throttle until set.
    void setStrangerLog(LogThrottle *throttle) { m_strangerLog = throttle ? throttle : &m_ownStrangerLog; }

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
    // Connections open on the transfer listener.
    int transferConnectionCount() const;

private:
    PhoneConnection *acceptTransfer(qintptr descriptor);
    PhoneConnection *acceptHttp(qintptr descriptor, ApiListener listener);

    PhoneListenOptions m_options;
    LogThrottle m_ownStrangerLog;
    LogThrottle *m_strangerLog = &m_ownStrangerLog;
    TlsContext m_context;
    QUdpSocket *m_discovery = nullptr;
    AdmittingTcpServer *m_transfer = nullptr;
    AdmittingTcpServer *m_https = nullptr;
    AdmittingTcpServer *m_loopback = nullptr;
};

} // namespace corvanta
