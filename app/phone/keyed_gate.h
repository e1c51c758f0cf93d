#pragma once

#include <QFuture>
#include <QHash>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace corvanta {

// One holder per key at a time, in arrival order; for work on the event loop that
// awaits between taking a name and letting it go. The hold lets the next one in when
// it is dropped, however the work ends.
class KeyedGate final {
    Q_DISABLE_COPY_MOVE(KeyedGate)
public:
    KeyedGate() = default;
    using Hold = std::shared_ptr<void>;

    QCoro::Task<Hold> enter(QString key);
    bool isHeld(const QString &key) const { return m_entries.contains(key); }

private:
    struct Entry {
        QFuture<void> tail;
        int users = 0;
    };
    void leave(const QString &key);

    QHash<QString, Entry> m_entries;
};

} // namespace corvanta
