#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <deque>

#include "phone/shared_bytes.h"
#include "platform/clock.h"

class QSocketNotifier;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvanta {

// One accepted phone-link connection over its descriptor, plain or TLS. Unlike
// Qt's sockets it keeps writing after the peer has ended its sending side (TLS
// close_notify or a bare end), which the transfer commands and HTTP need. Every
// signal is emitted from the event loop, never from inside a call of the owner.
class PhoneConnection final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kHandshakeLimitMs = 10'000;

    // ctx null: plain TCP. Takes the descriptor; begins at once.
    PhoneConnection(qintptr descriptor, SSL_CTX *ctx, QObject *parent = nullptr);
    ~PhoneConnection() override;

    QHostAddress peerAddress() const { return m_peer; }
    quint16 localPort() const { return m_localPort; }
    bool isReady() const { return m_state == State::Open; }
    bool isClosed() const { return m_state == State::Closed; }
    // The peer ended its sending side; no more input will come.
    bool peerEnded() const { return m_peerEnded; }
    // The peer showed the credentials of a paired phone, or the program's own secret:
    // its listener moves it out of the strangers' slots.
    void markVerified();
    bool isVerified() const { return m_verified; }

    // Bytes received and not yet taken by the owner.
    QByteArray &input() { return m_input; }
    // Input is read while it holds less than this; the owner taking bytes resumes it.
    // A stranger's connection holds little until it is verified.
    static constexpr qsizetype kInputHighWater = 1 << 20;
    static constexpr qsizetype kUnverifiedInputHighWater = 64 * 1024;
    qsizetype inputHighWater() const { return m_verified ? kInputHighWater : kUnverifiedInputHighWater; }
    void inputTaken();

    void write(const QByteArray &bytes);
    // The pieces in order, each sent from where it is, its owner kept until then.
    void write(const QList<SharedBytes> &pieces);
    qint64 pendingOutput() const { return m_pendingOutput; }

    // After the pending output: close_notify (TLS), end of sending, the rest of the
    // peer's bytes discarded for a moment so they cannot reset what was written.
    void close();
    // At once, pending output dropped.
    void abort();

signals:
    void ready(); // handshake done, or at once for plain
    void handshakeFailed(const QString &error);
    void readyRead();
    void peerFinished();
    void flushed(); // all written output handed to the system
    void failed(const QString &error); // reset or other error after ready
    void verified(); // emitted at once, once
    void closed(); // the descriptor is closed; emitted once

private:
    enum class State {
        Handshaking,
        Open,
        Draining,
        Closed
    };

    void onReadable();
    void onWritable();
    void pump();
    void doHandshake();
    void doRead();
    void doWrite();
    void beginDrain();
    void drain();
    void finish();
    void fail(const QString &error);
    void updateNotifiers();
    void post(void (PhoneConnection::*signal)());
    QString sslErrorText(int result, const char *fallback);

    int m_fd = -1;
    SSL *m_ssl = nullptr;
    State m_state = State::Handshaking;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QHostAddress m_peer;
    quint16 m_localPort = 0;
    QByteArray m_input;
    // Written pieces in order; the first is sent from m_outputOffset.
    std::deque<SharedBytes> m_output;
    qsizetype m_outputOffset = 0;
    qint64 m_pendingOutput = 0;
    bool m_peerEnded = false;
    bool m_writeBlocked = false;
    bool m_writeWantsRead = false;
    bool m_handshakeWantsWrite = false;
    bool m_closeRequested = false;
    bool m_verified = false;
    qint64 m_drained = 0;
    Timer m_timer;
};

} // namespace corvanta
