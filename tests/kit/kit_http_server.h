#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace corvanta::testing {

// A self-signed certificate and its key, made for one test (valid for the addresses
// and names given, a day either side of now).
struct KitCertificate {
    QSslCertificate certificate;
    QSslKey key;
};
KitCertificate makeKitCertificate(
    const QStringList &ipAddresses = {QStringLiteral("127.0.0.1")}, const QStringList &dnsNames = {});

struct KitRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
    std::optional<QByteArray> header(const QByteArray &name) const;
};

// What the server answers to one request.
struct KitAnswer {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // Content-Length and Connection are added
    QByteArray body;
    bool withLength = true; // false: the body ends when the connection closes
    std::optional<qsizetype> sendOnly; // only that many body bytes, then...
    bool closeAfterPart = false; // ...the connection closes (true) or stays open, silent
    bool silent = false; // the request is read and never answered
    bool endless = false; // the body, without a length, sent again and again until the client goes

    static KitAnswer text(QByteArray body, QByteArray contentType);
    static KitAnswer json(QByteArray body) { return text(std::move(body), "application/json"); }
    static KitAnswer withStatus(int code);
    static KitAnswer redirect(QByteArray location, int code = 302);
};

// An HTTP/1.1 server on 127.0.0.1 (port 0), with TLS when given a certificate, living on
// the test's own event loop: canned answers by path (else 404), every request recorded.
// One request per connection.
class KitHttpServer final : public QObject {
    Q_OBJECT
public:
    explicit KitHttpServer(std::optional<KitCertificate> tls = std::nullopt);
    ~KitHttpServer() override;

    quint16 port() const;
    // "https://127.0.0.1:<port>" (or http without TLS).
    QUrl origin() const;
    QUrl url(const QByteArray &target) const;

    void setAnswer(const QByteArray &path, KitAnswer answer);
    // Decides every answer; the canned ones are not consulted while it is set.
    void setHandler(std::function<KitAnswer(const KitRequest &)> handler);
    const QList<KitRequest> &requests() const { return m_requests; }
    int requestCount(const QByteArray &path) const;
    // Connections still open (a stalled answer, a silent one).
    int openConnections() const;

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const KitRequest &request);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QMap<QByteArray, KitAnswer> m_answers;
    std::function<KitAnswer(const KitRequest &)> m_handler;
    QList<KitRequest> m_requests;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_open;
};

} // namespace corvanta::testing
