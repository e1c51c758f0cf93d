/*
 * Keeps two sets of open connections: a list in arrival order with a count per address for the
 * unverified, and a hash for the verified. admit() removes one candidate after another until the
 * newcomer fits, then appends it; verify() and release() take entries off the list through
 * forget(), so list and counts change together.
 */
#include "phone/connection_admission.h"

#include <algorithm>

namespace corvanta {

ConnectionAdmission::ConnectionAdmission(Limits limits)
    : m_limits(limits)
{
    // evictionCandidate() ends in front(), which needs a non-empty list; with a pool limit of 0 it
    // would get there with no entry at all.
    m_limits.unverified = std::max(1, m_limits.unverified);
    m_limits.perAddress = std::max(1, m_limits.perAddress);
    m_limits.verified = std::max(1, m_limits.verified);
}

QObject *ConnectionAdmission::evictionCandidate(const QHostAddress &newcomer) const
{
    const QString own = newcomer.toString();
    // A full share costs the address its own oldest connection even while the pool has room: at 8
    // per address, the ninth from one address replaces its first.
    if (m_perAddress.value(own) >= m_limits.perAddress) {
        for (const Entry &entry : m_unverified) {
            if (entry.peer.toString() == own)
                return entry.connection;
        }
    }
    if (int(m_unverified.size()) < m_limits.unverified)
        return nullptr;
    // The address holding the most; among equals the one whose connection is oldest.
    int most = 0;
    for (auto it = m_perAddress.cbegin(); it != m_perAddress.cend(); ++it)
        most = std::max(most, it.value());
    for (const Entry &entry : m_unverified) {
        if (m_perAddress.value(entry.peer.toString()) == most)
            return entry.connection;
    }
    return m_unverified.front().connection;
}

QList<QObject *> ConnectionAdmission::admit(QObject *connection, const QHostAddress &peer)
{
    QList<QObject *> evicted;
    while (QObject *victim = evictionCandidate(peer)) {
        release(victim);
        evicted << victim;
    }
    m_unverified.push_back(Entry{connection, peer});
    ++m_perAddress[peer.toString()];
    return evicted;
}

void ConnectionAdmission::forget(std::list<Entry>::iterator it)
{
    const QString address = it->peer.toString();
    if (--m_perAddress[address] <= 0)
        m_perAddress.remove(address);
    m_unverified.erase(it);
}

void ConnectionAdmission::verify(QObject *connection)
{
    const auto it = std::find_if(
        m_unverified.begin(), m_unverified.end(), [connection](const Entry &e) { return e.connection == connection; });
    if (it == m_unverified.end())
        return;
    // The peer is read first, because forget() erases the entry behind the iterator.
    m_verified.insert(connection, it->peer);
    forget(it);
}

void ConnectionAdmission::release(QObject *connection)
{
    if (m_verified.remove(connection) > 0)
        return;
    const auto it = std::find_if(
        m_unverified.begin(), m_unverified.end(), [connection](const Entry &e) { return e.connection == connection; });
    if (it != m_unverified.end())
        forget(it);
}

} // namespace corvanta
