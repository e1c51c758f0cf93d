#pragma once

#include <QtGlobal>

namespace corvanta {

// Orders the writers of the search list: each search, "#nosafe" list and clearing
// takes a ticket when it starts, and only the holder of the newest ticket may still
// change the list. A slow earlier search therefore never replaces a newer answer.
class SearchTickets final {
public:
    qint64 take() { return ++m_last; }
    bool isCurrent(qint64 ticket) const { return ticket == m_last; }

private:
    qint64 m_last = 0;
};

} // namespace corvanta
