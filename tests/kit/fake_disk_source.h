#pragma once

#include <QHash>

#include <coroutine>
#include <vector>

#include "platform/disk_info_source.h"

namespace corvanta::testing {

// A disk-information source with the mounts, devices and sizes a test gives it;
// installed for its lifetime.
class FakeDiskSource final : public platform::DiskInfoSource {
public:
    FakeDiskSource() { platform::setDiskInfoSource(this); }
    ~FakeDiskSource() override { platform::setDiskInfoSource(nullptr); }
    FakeDiskSource(const FakeDiskSource &) = delete;
    FakeDiskSource &operator=(const FakeDiskSource &) = delete;

    void mount(const QString &point, const QString &device, std::optional<platform::BlockFacts> facts,
        platform::SpaceFacts sizes = {})
    {
        entries.append({point, device, QStringLiteral("ext4")});
        if (facts)
            devices.insert(device, *facts);
        spaces.insert(point, sizes);
    }

    // The machine's own disk at "/", not removable, as the volume tests find it.
    void mountSystemDisk()
    {
        mount(QStringLiteral("/"), QStringLiteral("/dev/sda1"),
            platform::BlockFacts{QStringLiteral("root"), QStringLiteral("1234-abcd"), QStringLiteral("p-1"),
                QStringLiteral("sata"), false, false},
            platform::SpaceFacts{1'000'000, 400'000});
    }

    // The disk went away; its device facts stay for a replug.
    void unmount(const QString &point)
    {
        entries.removeIf([&point](const platform::MountEntry &entry) { return entry.mountPoint == point; });
        spaces.remove(point);
    }

    // While closed, every blockFacts call waits, as behind a slow `lsblk`; opening
    // the gate lets the held calls go on, in order, before it returns.
    void closeGate() { gateClosed = true; }
    void openGate()
    {
        gateClosed = false;
        std::vector<std::coroutine_handle<>> held;
        held.swap(heldQueries);
        for (std::coroutine_handle<> handle : held)
            handle.resume();
    }
    int heldCount() const { return int(heldQueries.size()); }

    QList<platform::MountEntry> mounts() const override { return entries; }
    QCoro::Task<std::optional<platform::BlockFacts>> blockFacts(const QString &device) override
    {
        ++factQueries;
        if (gateClosed) {
            GateWait wait{this};
            co_await wait;
        }
        if (!devices.contains(device))
            co_return std::nullopt;
        co_return devices.value(device);
    }
    std::optional<platform::SpaceFacts> space(const QString &path) const override
    {
        QString best;
        for (auto it = spaces.constBegin(); it != spaces.constEnd(); ++it) {
            if ((path == it.key() || path.startsWith(it.key())) && it.key().size() > best.size())
                best = it.key();
        }
        if (best.isEmpty())
            return std::nullopt;
        return spaces.value(best);
    }

    QString machineId() const override { return machine; }

    QList<platform::MountEntry> entries;
    QString machine = QStringLiteral("0123456789abcdef0123456789abcdef");
    QHash<QString, platform::BlockFacts> devices;
    QHash<QString, platform::SpaceFacts> spaces;
    int factQueries = 0;

private:
    struct GateWait {
        FakeDiskSource *source;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { source->heldQueries.push_back(handle); }
        void await_resume() const noexcept { }
    };
    bool gateClosed = false;
    std::vector<std::coroutine_handle<>> heldQueries;
};

} // namespace corvanta::testing
