/*
 * Plays the client end of a connection with blocking sockets and OpenSSL, without a Qt event loop.
 * The constructor connects and, if asked, does the TLS handshake; the later calls send bytes and
 * read them under limits in milliseconds. Whatever arrived beyond one reply is kept in m_pending
 * and handed out before the socket is read again, so the reading methods can be mixed and several
 * replies taken in turn. The UDP exchange at the end uses a socket of its own.
 */
#include "kit/kit_phone.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace corvanta::testing {

std::optional<QByteArray> KitHttpReply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Binding to `source` first makes the server see the connection coming from that address; the port
// stays zero, so the system picks a free one. On failure the object still exists, with m_ok unset
// and the reason in m_error.
KitConnection::KitConnection(quint16 port, KitTls tls, const QByteArray &source, const QByteArray &tls12Ciphers)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.constData(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
        || ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        m_error = QString::fromLocal8Bit(strerror(errno));
        return;
    }
    // m_ssl stays null for a plain connection, and the other methods go by that to choose between
    // socket and TLS calls.
    if (tls == KitTls::None) {
        m_ok = true;
        return;
    }
    m_ctx = SSL_CTX_new(TLS_client_method());
    // A self-signed certificate would fail verification, so the handshake accepts whatever is
    // presented; peerFingerprint() lets the caller compare it.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    // Equal lower and upper bounds allow just that version; with other values the two sides
    // negotiate.
    if (tls == KitTls::V1_2) {
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
    } else if (tls == KitTls::V1_3) {
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_3_VERSION);
    }
    // This list governs TLS 1.2 and older; the suites of TLS 1.3 are set by another call and stay
    // at their defaults.
    if (!tls12Ciphers.isEmpty())
        SSL_CTX_set_cipher_list(m_ctx, tls12Ciphers.constData());
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    if (SSL_connect(m_ssl) != 1) {
        // The prepared text remains when OpenSSL queued no error, as can happen when the peer
        // simply hangs up.
        char text[256] = "handshake failed";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        m_error = QString::fromLatin1(text);
        return;
    }
    m_ok = true;
}

KitConnection::~KitConnection()
{
    // SSL_set_fd does not hand over the descriptor, so it is closed separately, after the TLS
    // object that uses it.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    if (m_fd >= 0)
        ::close(m_fd);
}

QString KitConnection::peerFingerprint() const
{
    if (!m_ssl)
        return {};
    X509 *cert = SSL_get1_peer_certificate(m_ssl);
    if (!cert)
        return {};
    // A null pointer makes i2d_X509 allocate the buffer itself, which then has to be released with
    // OPENSSL_free.
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    X509_free(cert);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString KitConnection::tlsVersion() const
{
    return m_ssl ? QString::fromLatin1(SSL_get_version(m_ssl)) : QString();
}

QString KitConnection::cipher() const
{
    return m_ssl ? QString::fromLatin1(SSL_get_cipher_name(m_ssl)) : QString();
}

// Goes on until everything is sent, as send() may take less than offered. Chunks of at most 1 MiB
// fit SSL_write's int length: 2.5 MiB goes out in at least three calls. MSG_NOSIGNAL turns a
// vanished peer into an error instead of a SIGPIPE that ends the process.
bool KitConnection::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const int chunk = int(qMin<qsizetype>(bytes.size() - done, 1 << 20));
        const long n = m_ssl ? SSL_write(m_ssl, bytes.constData() + done, chunk)
                             : long(::send(m_fd, bytes.constData() + done, size_t(chunk), MSG_NOSIGNAL));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        done += n;
    }
    return true;
}

// With closeNotify, TLS announces its end but the TCP stream stays open. Otherwise only the
// sending half of TCP is shut, which a TLS peer sees as an end without notice. Replies can still
// be read after that shutdown.
void KitConnection::endSending(bool closeNotify)
{
    if (m_ssl && closeNotify)
        SSL_shutdown(m_ssl);
    else
        ::shutdown(m_fd, SHUT_WR);
}

qsizetype KitConnection::readInto(char *buffer, qsizetype max, int limitMs)
{
    if (!m_pending.isEmpty()) {
        const qsizetype n = qMin(max, m_pending.size());
        memcpy(buffer, m_pending.constData(), size_t(n));
        m_pending.remove(0, n);
        return n;
    }
    return readSocket(buffer, max, limitMs);
}

// Answers the byte count, 0 for an orderly end and -1 for a timeout or failure. Under TLS only a
// close notice is orderly; a bare TCP close gives -1.
qsizetype KitConnection::readSocket(char *buffer, qsizetype max, int limitMs)
{
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling would wait
    // for data that is at hand.
    if (!m_ssl || SSL_pending(m_ssl) == 0) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0)
            return -1;
    }
    if (m_ssl) {
        const int n = SSL_read(m_ssl, buffer, int(max));
        if (n > 0)
            return n;
        const int code = SSL_get_error(m_ssl, n);
        ERR_clear_error();
        return code == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    const ssize_t n = ::recv(m_fd, buffer, size_t(max), 0);
    return n < 0 ? -1 : qsizetype(n);
}

QByteArray KitConnection::readToEnd(int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    char buffer[65536];
    while (timer.elapsed() < limitMs) {
        // The limit covers the whole loop, so each read gets what is left of it. At least 1 ms is
        // passed, because a negative timeout would make poll() wait forever.
        const qsizetype n = readInto(buffer, sizeof buffer, int(qMax<qint64>(1, limitMs - timer.elapsed())));
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

// One read only, so it may bring fewer than `max` bytes; an end, a timeout and an error all give
// an empty result.
QByteArray KitConnection::readSome(qsizetype max, int limitMs)
{
    QByteArray out(max, Qt::Uninitialized);
    const qsizetype n = readInto(out.data(), max, limitMs);
    out.resize(qMax<qsizetype>(0, n));
    return out;
}

// Discards what still arrives and is true only for an orderly end, so a reset connection or a
// timeout gives false.
bool KitConnection::waitEnded(int limitMs)
{
    char buffer[4096];
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
        const qsizetype n = readInto(buffer, sizeof buffer, int(qMax<qint64>(1, limitMs - timer.elapsed())));
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
    return false;
}

std::optional<KitHttpReply> KitConnection::readReply(int limitMs)
{
    // The server always declares its lengths, so the reader needs no more than this.
    QElapsedTimer timer;
    timer.start();
    char buffer[65536];
    // Reads the socket directly: readInto() would hand back the bytes already in m_pending, and
    // the search for the end of the head would never advance.
    auto fill = [&] {
        if (timer.elapsed() >= limitMs)
            return false;
        const qsizetype n = readSocket(buffer, sizeof buffer, int(qMax<qint64>(1, limitMs - timer.elapsed())));
        if (n <= 0)
            return false;
        m_pending.append(buffer, n);
        return true;
    };
    qsizetype end = -1;
    while ((end = m_pending.indexOf("\r\n\r\n")) < 0) {
        if (!fill())
            return std::nullopt;
    }
    const QList<QByteArray> lines = m_pending.left(end).split('\n');
    KitHttpReply reply;
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
        return std::nullopt;
    reply.status = statusLine[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    m_pending.remove(0, end + 4);
    // Interim replies such as 100 carry no body; the final reply is then left for the next call.
    const qsizetype length = reply.status < 200 ? 0 : reply.header("Content-Length").value_or("0").toLongLong();
    // The body is read straight into its place: a large reply is not copied again.
    const qsizetype buffered = qMin(length, m_pending.size());
    reply.body = QByteArray(length, Qt::Uninitialized);
    if (length >= (qsizetype(4) << 20)) {
        // The first touch of tens of thousands of small pages costs more than reading
        // the body: large pages where offered (a hint, whole pages only).
        const auto from = (reinterpret_cast<uintptr_t>(reply.body.data()) + 4095) & ~uintptr_t(4095);
        // The start is rounded up and the end down: a body of 4194304 bytes at address 10000 gives
        // the range 12288 to 4202496, so the hint reaches no memory outside it.
        const auto to = (reinterpret_cast<uintptr_t>(reply.body.data()) + uintptr_t(length)) & ~uintptr_t(4095);
        if (to > from)
            ::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    if (buffered > 0)
        memcpy(reply.body.data(), m_pending.constData(), size_t(buffered));
    // Bytes past this body belong to the next reply: with 150 pending and a length of 100, 50
    // stay.
    m_pending.remove(0, buffered);
    for (qsizetype have = buffered; have < length;) {
        if (timer.elapsed() >= limitMs)
            return std::nullopt;
        const qsizetype n = readSocket(reply.body.data() + have, qMin<qsizetype>(length - have, 1 << 20),
            int(qMax<qint64>(1, limitMs - timer.elapsed())));
        if (n <= 0)
            return std::nullopt;
        have += n;
    }
    // HTTP/1.1 keeps a connection open unless told otherwise, so a missing header counts as
    // keep-alive.
    reply.keepAlive = reply.header("Connection").value_or(QByteArray()).compare("close", Qt::CaseInsensitive) != 0;
    return reply;
}

// Lingering for zero seconds makes close() send a TCP reset and drop unsent data, instead of the
// usual orderly end. Setting m_fd to -1 keeps the destructor from closing a number that may by
// then belong to another file.
void KitConnection::reset()
{
    linger option{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    ::close(m_fd);
    m_fd = -1;
}

QByteArray KitConnection::request(const QByteArray &method, const QByteArray &target,
    const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body, bool close)
{
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto &[key, value] : headers) {
        out += key + ": " + value + "\r\n";
        hasHost = hasHost || key.compare("host", Qt::CaseInsensitive) == 0;
    }
    // Host is added only when the caller gave none in any letter case, so a test can send a Host
    // of its own.
    if (!hasHost)
        out += "Host: 127.0.0.1\r\n";
    if (!body.isEmpty())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    return out + "\r\n" + body;
}

std::optional<QByteArray> udpPing(quint16 port, const QByteArray &payload, int limitMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::optional<QByteArray> reply;
    if (::poll(&p, 1, limitMs) > 0) {
        // Larger than any UDP payload, so a reply is never cut. An empty datagram gives an empty
        // value, while no value means that nothing could be received in time.
        QByteArray buffer(65536, Qt::Uninitialized);
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n >= 0)
            reply = buffer.left(qsizetype(n));
    }
    ::close(fd);
    return reply;
}

} // namespace corvanta::testing
