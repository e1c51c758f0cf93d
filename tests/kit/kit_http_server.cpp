/*
 * Answers HTTP requests over loopback and makes the self-signed certificate that its TLS mode can
 * be given. Bytes from each accepted socket gather in a buffer of their own until the head and the
 * declared body are complete; the request is then recorded, answered, and the socket read no
 * further. All of this runs in slots on the event loop of the server's thread, so a client that
 * blocks that thread waits in vain. The accepted sockets are remembered through QPointers, which
 * turn null once a socket is deleted.
 */
#include "kit/kit_http_server.h"

#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvanta::testing {
namespace {

// The BIO keeps ownership of the memory it points to, so the text is copied out and stays valid
// after BIO_free.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, length);
}

// The certificate stands as issuer and subject at once, as it signs itself. Its public key must
// already be set, because the "hash" key identifier is computed from it. X509_add_ext stores a
// copy, hence the free here; a value OpenSSL cannot parse adds no extension.
void addExtension(X509 *certificate, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    if (extension) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

KitCertificate makeKitCertificate(const QStringList &ipAddresses, const QStringList &dnsNames)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    // X.509 versions count from zero: 2 means version 3, the first that allows extensions.
    X509_set_version(certificate, 2);
    // Certificates made here share one issuer name, so a random serial keeps them apart; the range
    // starts at 1, so it is never zero.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), long(QRandomGenerator::global()->bounded(1, 1 << 30)));
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Corvanta test server"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    QStringList alternatives;
    for (const QString &ip : ipAddresses)
        alternatives << QStringLiteral("IP:") + ip;
    for (const QString &dns : dnsNames)
        alternatives << QStringLiteral("DNS:") + dns;
    addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, NID_subject_key_identifier, "hash");
    if (!alternatives.isEmpty())
        addExtension(certificate, NID_subject_alt_name, alternatives.join(QLatin1Char(',')).toLatin1());
    // Signing comes last, since the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(certificate, key, EVP_sha256());

    BIO *certificateBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificateBio, certificate);
    BIO *keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    KitCertificate made{QSslCertificate(bioText(certificateBio), QSsl::Pem), QSslKey(bioText(keyBio), QSsl::Ec)};
    BIO_free(certificateBio);
    BIO_free(keyBio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
}

std::optional<QByteArray> KitRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

KitAnswer KitAnswer::text(QByteArray body, QByteArray contentType)
{
    KitAnswer answer;
    answer.headers.append({"Content-Type", std::move(contentType)});
    answer.body = std::move(body);
    return answer;
}

KitAnswer KitAnswer::withStatus(int code)
{
    KitAnswer answer;
    answer.status = code;
    return answer;
}

KitAnswer KitAnswer::redirect(QByteArray location, int code)
{
    KitAnswer answer;
    answer.status = code;
    answer.headers.append({"Location", std::move(location)});
    return answer;
}

KitHttpServer::KitHttpServer(std::optional<KitCertificate> tls)
    : m_tls(tls.has_value())
{
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(tls->certificate);
        configuration.setPrivateKey(tls->key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    // QSslServer queues a connection only once its handshake is done, so accept() gets sockets
    // that are ready for plain reads and writes in both modes.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &KitHttpServer::accept);
    m_server->listen(QHostAddress::LocalHost, 0);
}

// The sockets are children of this object and would otherwise be deleted after its members are
// gone. Disconnecting first keeps abort() from calling back into a server that is being destroyed.
KitHttpServer::~KitHttpServer()
{
    for (const QPointer<QTcpSocket> &socket : std::as_const(m_open)) {
        if (socket) {
            socket->disconnect(this);
            socket->abort();
            delete socket.data();
        }
    }
}

quint16 KitHttpServer::port() const
{
    return m_server->serverPort();
}

QUrl KitHttpServer::origin() const
{
    return QUrl(
        QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port()));
}

QUrl KitHttpServer::url(const QByteArray &target) const
{
    return QUrl(origin().toString() + QString::fromLatin1(target));
}

void KitHttpServer::setAnswer(const QByteArray &path, KitAnswer answer)
{
    m_answers.insert(path, std::move(answer));
}

void KitHttpServer::setHandler(std::function<KitAnswer(const KitRequest &)> handler)
{
    m_handler = std::move(handler);
}

// Paths are compared without the query, so requests for /a?x=1 and /a?x=2 both count for /a.
int KitHttpServer::requestCount(const QByteArray &path) const
{
    int count = 0;
    for (const KitRequest &request : m_requests)
        count += request.path() == path ? 1 : 0;
    return count;
}

int KitHttpServer::openConnections() const
{
    int count = 0;
    for (const QPointer<QTcpSocket> &socket : m_open)
        count += socket && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return count;
}

void KitHttpServer::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_open.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The request may have arrived before readyRead was connected; without this first read no
        // further signal might come for it.
        readFrom(socket);
    }
}

// Runs again for each piece that arrives and returns early while something is missing. With the
// blank line found at offset 40 and a Content-Length of 10, it waits until 40 + 4 + 10 = 54 bytes
// are there. Without that header the body counts as empty.
void KitHttpServer::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    KitRequest request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    // Splitting at the line feed leaves the carriage return, which trimmed() removes; value()
    // gives an empty text for a missing part instead of failing.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray key = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({key, value});
        if (key.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    // `buffer` refers into this map and is invalid from here on, so the body is copied out first.
    // Dropping the readyRead connection makes the server ignore whatever the client sends later.
    m_buffers.remove(socket);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    m_requests.append(request);
    answer(socket, request);
}

void KitHttpServer::answer(QTcpSocket *socket, const KitRequest &request)
{
    KitAnswer reply = m_handler ? m_handler(request) : m_answers.value(request.path(), KitAnswer::withStatus(404));
    // The request is already recorded, and the socket stays open until the client leaves or the
    // server is destroyed.
    if (reply.silent)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonOf(reply.status) + "\r\n";
    for (const auto &[key, value] : std::as_const(reply.headers))
        head += key + ": " + value + "\r\n";
    if (reply.withLength && !reply.endless)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    // An empty body would cause no written signal to keep the repetition going, so it takes the
    // ordinary path below.
    if (reply.endless && !reply.body.isEmpty()) {
        // One body waits at a time: TLS keeps what it encrypted apart from bytesToWrite().
        const QByteArray body = reply.body;
        auto *tls = qobject_cast<QSslSocket *>(socket);
        const auto more = [socket, tls, body] {
            // With a body of 1000 bytes, nothing is added while 1000 still wait; once only 600
            // wait, the next 1000 are queued. This keeps memory bounded when the client reads
            // slowly.
            const qint64 waiting = socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
            if (socket->state() == QAbstractSocket::ConnectedState && waiting < body.size())
                socket->write(body);
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        if (tls)
            connect(tls, &QSslSocket::encryptedBytesWritten, tls, more);
        socket->write(body);
        return;
    }
    // The length header still states the whole body: with 100 bytes and sendOnly 30, the client is
    // promised 100 and receives 30.
    if (reply.sendOnly) {
        socket->write(reply.body.left(*reply.sendOnly));
        socket->flush();
        if (reply.closeAfterPart)
            socket->disconnectFromHost();
        return;
    }
    socket->write(reply.body);
    // Closes only after the queued bytes are written, where abort() would throw them away.
    socket->disconnectFromHost();
}

} // namespace corvanta::testing
