/*
 * Drives one non-blocking socket through handshake, open, draining and closed, with or without
 * OpenSSL on top. Notifier events and queued wake-ups meet in pump(), which does what the state
 * allows and then sets the notifiers for the next event. Received bytes gather in m_input up to a
 * limit until the owner takes them and calls inputTaken(); written pieces wait in m_output and go
 * out in order. close() lets that queue empty before draining, while abort() and errors go
 * straight to finish(), which releases the descriptor. No lock guards this state, so calls belong
 * on the thread of the object's event loop.
 */
#include "phone/phone_connection.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace corvanta {

namespace {

constexpr int kReadChunk = 64 * 1024;
constexpr int kWriteChunk = 256 * 1024;
// What a closing connection discards of the peer's late bytes, and for how long.
constexpr qint64 kDrainBytes = 4LL * 1024 * 1024;
constexpr qint64 kDrainMs = 2'000;

QString osError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QHostAddress addressOf(const sockaddr_storage &storage)
{
    QHostAddress address;
    address.setAddress(reinterpret_cast<const sockaddr *>(&storage));
    // An IPv4 peer on a dual-stack socket shows up as ::ffff:a.b.c.d; it is turned into plain IPv4
    // so that both forms compare equal.
    if (bool ok = false; address.protocol() == QAbstractSocket::IPv6Protocol) {
        const quint32 v4 = address.toIPv4Address(&ok);
        if (ok)
            address = QHostAddress(v4);
    }
    return address;
}

} // namespace

PhoneConnection::PhoneConnection(qintptr descriptor, SSL_CTX *ctx, QObject *parent)
    : QObject(parent)
    , m_fd(int(descriptor))
{
    // OpenSSL writes with write(2): a reset peer must give an error, not end the program.
    static const bool sigpipeIgnored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    Q_UNUSED(sigpipeIgnored);

    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&storage), &length) == 0)
        m_peer = addressOf(storage);
    // getpeername overwrote length with the size it filled in, so it is set again before reuse.
    length = sizeof storage;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&storage), &length) == 0) {
        if (storage.ss_family == AF_INET)
            m_localPort = ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
        else if (storage.ss_family == AF_INET6)
            m_localPort = ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    }

    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    // A socket is writable nearly all the time, so this notifier stays off until a write has
    // blocked; otherwise the event loop would spin.
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &PhoneConnection::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &PhoneConnection::onWritable);

    if (ctx) {
        m_ssl = SSL_new(ctx);
        if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1) {
            ERR_clear_error();
            m_state = State::Handshaking;
            // The failure waits for the event loop, so the constructor returns first and the owner
            // can connect to handshakeFailed.
            QMetaObject::invokeMethod(
                this, [this] { fail(QStringLiteral("TLS session could not be made")); }, Qt::QueuedConnection);
            return;
        }
        SSL_set_accept_state(m_ssl);
        m_timer.startSingleShot(kHandshakeLimitMs, [this] { fail(QStringLiteral("TLS handshake timed out")); });
        QMetaObject::invokeMethod(this, &PhoneConnection::pump, Qt::QueuedConnection);
    } else {
        m_state = State::Open;
        post(&PhoneConnection::ready);
    }
}

PhoneConnection::~PhoneConnection()
{
    // SSL_set_fd leaves the descriptor's ownership here, so it is closed separately. After
    // finish() both are already released and neither branch runs.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_fd >= 0)
        ::close(m_fd);
}

// Queued on this object: signals come out in the order posted, and those still waiting are dropped
// if the object is destroyed.
void PhoneConnection::post(void (PhoneConnection::*signal)())
{
    QMetaObject::invokeMethod(
        this, [this, signal] { (this->*signal)(); }, Qt::QueuedConnection);
}

QString PhoneConnection::sslErrorText(int result, const char *fallback)
{
    // SSL_get_error has to run first, because it looks at the thread's error queue, which the next
    // two lines empty.
    const int code = SSL_get_error(m_ssl, result);
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    if (queued != 0) {
        char buffer[256];
        ERR_error_string_n(queued, buffer, sizeof buffer);
        return QString::fromLatin1(buffer);
    }
    if (code == SSL_ERROR_SYSCALL && errno != 0)
        return osError(errno);
    return QString::fromLatin1(fallback);
}

void PhoneConnection::onReadable()
{
    pump();
}

void PhoneConnection::onWritable()
{
    // doWrite() sends nothing while m_writeBlocked stands, so the marks are cleared before
    // pumping.
    m_writeBlocked = false;
    m_handshakeWantsWrite = false;
    pump();
}

// One call can pass through several states: a finished handshake goes straight on to reading,
// since OpenSSL may already hold application bytes for which no socket event will come. The state
// is checked again after each step because reading can fail and writing can start the drain.
void PhoneConnection::pump()
{
    if (m_state == State::Handshaking)
        doHandshake();
    if (m_state == State::Open) {
        doRead();
        if (m_state == State::Open)
            doWrite();
    }
    if (m_state == State::Draining)
        drain();
    updateNotifiers();
}

void PhoneConnection::doHandshake()
{
    // Without a session the queued fail() from the constructor ends the connection; an earlier
    // read event must do nothing here.
    if (!m_ssl)
        return;
    // SSL_get_error consults the thread's error queue, which other connections share; a stale
    // entry would be taken for a failure of this call.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_timer.stop();
        m_state = State::Open;
        // Posted before pump() goes on to read, so the owner sees ready ahead of the first
        // readyRead.
        post(&PhoneConnection::ready);
        return;
    }
    const int code = SSL_get_error(m_ssl, result);
    if (code == SSL_ERROR_WANT_READ)
        return;
    if (code == SSL_ERROR_WANT_WRITE) {
        m_handshakeWantsWrite = true;
        return;
    }
    fail(result == 0 && code == SSL_ERROR_SYSCALL ? QStringLiteral("connection closed during the TLS handshake")
                                                  : sslErrorText(result, "TLS handshake failed"));
}

void PhoneConnection::doRead()
{
    bool got = false;
    bool ended = false;
    char buffer[kReadChunk];
    // The limit is checked before a read, not within it: a plain, unverified connection holding
    // 65,535 bytes may still take a full 65,536 and end at 131,071.
    while (!m_peerEnded && m_input.size() < inputHighWater()) {
        if (m_ssl) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n > 0) {
                m_input.append(buffer, n);
                got = true;
                continue;
            }
            const int code = SSL_get_error(m_ssl, n);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
                break;
            if (code == SSL_ERROR_ZERO_RETURN) {
                m_peerEnded = ended = true;
                break;
            }
            fail(sslErrorText(n, "connection reset"));
            return;
        }
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_input.append(buffer, int(n));
            got = true;
        } else if (n == 0) {
            m_peerEnded = ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            fail(osError(errno));
            return;
        }
    }
    // One readyRead covers all chunks of this pass, and it is posted before peerFinished so that
    // the last bytes are announced ahead of the end.
    if (got)
        post(&PhoneConnection::readyRead);
    if (ended)
        post(&PhoneConnection::peerFinished);
}

void PhoneConnection::doWrite()
{
    m_writeWantsRead = false;
    const bool hadOutput = pendingOutput() > 0;
    // Sends until the queue is empty or the socket is full. A 600 KiB piece goes out as 256, 256
    // and 88 KiB when each call takes its whole chunk; a shorter send only moves the offset.
    while (pendingOutput() > 0 && !m_writeBlocked) {
        const QByteArray &front = m_output.front().bytes;
        // A retried TLS write must see the same bytes: nothing before them changes.
        const int chunk = int(qMin<qint64>(front.size() - m_outputOffset, kWriteChunk));
        const char *data = front.constData() + m_outputOffset;
        qint64 written = 0;
        if (m_ssl) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_write(m_ssl, data, chunk);
            if (n > 0) {
                written = n;
            } else {
                const int code = SSL_get_error(m_ssl, n);
                if (code == SSL_ERROR_WANT_WRITE) {
                    // written stays 0, so the offset does not move and the same chunk is offered
                    // again once the socket is writable.
                    m_writeBlocked = true;
                } else if (code == SSL_ERROR_WANT_READ) {
                    m_writeWantsRead = true;
                    break;
                } else {
                    fail(sslErrorText(n, "connection reset"));
                    return;
                }
            }
        } else {
            const ssize_t n = ::send(m_fd, data, size_t(chunk), MSG_NOSIGNAL);
            if (n >= 0) {
                written = n;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_writeBlocked = true;
            } else if (errno != EINTR) {
                fail(osError(errno));
                return;
            }
        }
        // m_pendingOutput equals the sizes of the queued pieces less m_outputOffset. Popping a
        // piece that is fully sent also lets go of its owner.
        m_outputOffset += written;
        m_pendingOutput -= written;
        if (m_outputOffset == m_output.front().bytes.size()) {
            m_output.pop_front();
            m_outputOffset = 0;
        }
    }
    if (pendingOutput() == 0) {
        m_output.clear();
        m_outputOffset = 0;
        // A call that found nothing to send must not announce a flush.
        if (hadOutput)
            post(&PhoneConnection::flushed);
        if (m_closeRequested)
            beginDrain();
    }
}

// To be called after taking bytes from input(), or reading stays off once the limit was reached.
// It queues a pump instead of just enabling the notifier, because bytes already inside OpenSSL
// cause no socket event.
void PhoneConnection::inputTaken()
{
    if (m_state == State::Open && !m_peerEnded && m_input.size() < inputHighWater())
        QMetaObject::invokeMethod(this, &PhoneConnection::pump, Qt::QueuedConnection);
}

void PhoneConnection::markVerified()
{
    if (m_verified)
        return;
    m_verified = true;
    emit verified();
    // The limit has just risen from 64 KiB to 1 MiB, so reading that had stopped can go on.
    inputTaken();
}

void PhoneConnection::write(const QByteArray &bytes)
{
    write(QList<SharedBytes>{SharedBytes{bytes, nullptr}});
}

void PhoneConnection::write(const QList<SharedBytes> &pieces)
{
    // Bytes written before ready or after close() are dropped without a signal.
    if (m_state != State::Open || m_closeRequested)
        return;
    for (const SharedBytes &piece : pieces) {
        if (piece.bytes.isEmpty())
            continue;
        m_output.push_back(piece);
        m_pendingOutput += piece.bytes.size();
    }
    if (pendingOutput() == 0)
        return;
    // Tried at once, since the write notifier is off unless a write has blocked. An error here
    // closes the connection before write() returns, though its signals still come later.
    doWrite();
    updateNotifiers();
}

void PhoneConnection::close()
{
    if (m_state == State::Closed || m_state == State::Draining)
        return;
    if (m_state == State::Handshaking) {
        abort();
        return;
    }
    m_closeRequested = true;
    // With output still pending, doWrite() starts the drain when the last byte has gone.
    if (pendingOutput() == 0)
        beginDrain();
    updateNotifiers();
}

void PhoneConnection::beginDrain()
{
    if (m_ssl) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    ::shutdown(m_fd, SHUT_WR);
    m_state = State::Draining;
    if (m_peerEnded) {
        finish();
        return;
    }
    // Bounds the wait for a peer that never ends its side; the timer is free again since the
    // handshake stopped it.
    m_timer.startSingleShot(kDrainMs, [this] { finish(); });
    drain();
}

void PhoneConnection::drain()
{
    char buffer[kReadChunk];
    while (m_state == State::Draining) {
        // Read past OpenSSL even on a TLS connection: the bytes are thrown away, so they need no
        // decrypting.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_drained += n;
            if (m_drained > kDrainBytes)
                finish();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            finish();
        }
    }
}

void PhoneConnection::abort()
{
    finish();
}

// Safe to reach more than once: the first call releases everything and posts closed, later ones
// return. The notifiers go off before the descriptor is closed, as the system may hand its number
// to another socket. m_input is kept, so received bytes can still be taken.
void PhoneConnection::finish()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_timer.stop();
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    ::close(m_fd);
    m_fd = -1;
    m_output.clear();
    m_outputOffset = 0;
    m_pendingOutput = 0;
    post(&PhoneConnection::closed);
}

void PhoneConnection::fail(const QString &error)
{
    if (m_state == State::Closed)
        return;
    // Remembered now because finish() changes the state. The error is queued ahead of finish() so
    // that it arrives before closed.
    const bool handshaking = m_state == State::Handshaking;
    QMetaObject::invokeMethod(
        this,
        [this, handshaking, error] {
            if (handshaking)
                emit handshakeFailed(error);
            else
                emit failed(error);
        },
        Qt::QueuedConnection);
    finish();
}

void PhoneConnection::updateNotifiers()
{
    if (m_state == State::Closed)
        return;
    bool wantRead = false;
    bool wantWrite = false;
    switch (m_state) {
    case State::Handshaking:
        wantRead = !m_handshakeWantsWrite;
        wantWrite = m_handshakeWantsWrite;
        break;
    case State::Open:
        // With the input full, the notifier would fire again and again for bytes nobody reads, so
        // it goes off and TCP holds the sender back. A TLS write waiting for the peer's bytes
        // needs it on regardless.
        wantRead = (!m_peerEnded && m_input.size() < inputHighWater()) || m_writeWantsRead;
        wantWrite = m_writeBlocked && pendingOutput() > 0;
        break;
    case State::Draining:
        wantRead = true;
        break;
    case State::Closed:
        break;
    }
    m_readNotifier->setEnabled(wantRead);
    m_writeNotifier->setEnabled(wantWrite);
}

} // namespace corvanta
