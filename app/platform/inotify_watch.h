#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/folder_watch.h"

namespace corvanta::platform {

// One record of an inotify read.
struct InotifyRecord {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    QByteArray name; // without its NUL padding; empty for events on the folder itself
};

// The whole records of one read; a truncated tail is ignored.
std::vector<InotifyRecord> decodeInotifyBuffer(QByteArrayView bytes);

// The kernel calls of a watch, so tests can feed reads and failures without it. Each
// answers a negative errno on failure.
class InotifyCalls {
public:
    virtual ~InotifyCalls() = default;
    virtual int init() = 0; // a non-blocking descriptor
    virtual int addWatch(int fd, const QByteArray &path, std::uint32_t mask) = 0;
    virtual int removeWatch(int fd, int wd) = 0;
    // Bytes read, or -EAGAIN when nothing is waiting.
    virtual qint64 read(int fd, char *buffer, qint64 size) = 0;
    virtual void close(int fd) = 0;
    virtual qint64 maxUserWatches() const = 0;
};

class SystemInotifyCalls final : public InotifyCalls {
public:
    int init() override;
    int addWatch(int fd, const QByteArray &path, std::uint32_t mask) override;
    int removeWatch(int fd, int wd) override;
    qint64 read(int fd, char *buffer, qint64 size) override;
    void close(int fd) override;
    qint64 maxUserWatches() const override;
};

// Recursive watches on inotify: one instance per watch, folders only, on the root's
// file system, hidden folders left out.
class InotifyWatchService final : public FolderWatchService {
public:
    explicit InotifyWatchService(std::shared_ptr<InotifyCalls> calls = std::make_shared<SystemInotifyCalls>());
    ~InotifyWatchService() override;
    WatchStart watch(const QString &folder, WatchSubscriber subscriber) override;

    // How long an unpaired move-from at the end of a read waits for its other half.
    static constexpr qint64 kMoveHoldMs = 50;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    Q_DISABLE_COPY_MOVE(InotifyWatchService)
};

} // namespace corvanta::platform
