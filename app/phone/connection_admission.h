#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <list>

namespace corvanta {

// Who holds the connections of one listener. Connections that have shown no
// credentials yet share a small pool, a few per address; when a newcomer finds the pool
// (or its address's share) full, the oldest unverified connection of the address
// holding the most goes. So strangers can never keep a paired phone out: its new
// connection always gets in and lives until it shows its credentials, and from then
// on it holds a slot of the verified connections, which strangers cannot reach.
class ConnectionAdmission final {
    Q_DISABLE_COPY_MOVE(ConnectionAdmission)
public:
    struct Limits {
        int unverified = 32;
        int perAddress = 8;
        int verified = 64;
    };

    explicit ConnectionAdmission(Limits limits);

    // Takes a new connection; answers the ones to end to make room for it.
    QList<QObject *> admit(QObject *connection, const QHostAddress &peer);
    // It showed credentials: it leaves the unverified pool.
    void verify(QObject *connection);
    // It has ended.
    void release(QObject *connection);

    bool isVerified(QObject *connection) const { return m_verified.contains(connection); }
    int unverifiedCount() const { return int(m_unverified.size()); }
    int verifiedCount() const { return int(m_verified.size()); }
    int openCount() const { return unverifiedCount() + verifiedCount(); }
    // Every slot taken: new connections wait in the system's backlog. Only verified
    // connections can bring a listener here.
    bool isFull() const { return openCount() >= m_limits.unverified + m_limits.verified; }
    const Limits &limits() const { return m_limits; }

private:
    struct Entry {
        QObject *connection;
        QHostAddress peer;
    };
    QObject *evictionCandidate(const QHostAddress &newcomer) const;
    void forget(std::list<Entry>::iterator it);

    Limits m_limits;
    std::list<Entry> m_unverified; // oldest first
    QHash<QString, int> m_perAddress;
    QHash<QObject *, QHostAddress> m_verified;
};

} // namespace corvanta
