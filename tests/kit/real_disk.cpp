/*
 * Builds ext4 file systems in temporary image files, mounts them with the system's own tools, and
 * presents them to the program as removable USB disks. A disk counts as plugged while it holds a
 * device name: mounting reads that name back from the mount table, unplugging clears it, and the
 * image, label and UUID stay for the next mount. The source answers block facts for plugged disks
 * itself and passes other questions to the machine. It keeps bare pointers, so each disk must
 * outlive its use there.
 */
#include "kit/real_disk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace corvanta::testing {
namespace {

// mkfs and mount live in the system folders, which a test's PATH may lack.
QString systemTool(const QString &name)
{
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                         QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return found;
}

// Runs a tool to its end; the empty text on success, else what went wrong.
QString runTool(const QString &name, const QStringList &arguments)
{
    const QString tool = systemTool(name);
    if (tool.isEmpty())
        return name + QStringLiteral(" is not installed");
    QProcess process;
    // Errors go to the same stream as output, so the failure text below includes what the tool
    // wrote to stderr.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(1000);
        return name + QStringLiteral(" did not finish");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return name + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()).trimmed();
    return {};
}

QString probeRealDisks()
{
    if (::geteuid() != 0)
        return QStringLiteral("mounting a real disk needs root (the suite runs as root in CI)");
    if (!QFile::exists(QStringLiteral("/dev/loop-control")))
        return QStringLiteral("this machine has no loop devices (/dev/loop-control)");
    // Declared before the probe, so the probe is destroyed first and detaches its mount before
    // this folder is deleted.
    QTemporaryDir place;
    RealDisk probe(place.path() + QStringLiteral("/probe"), QStringLiteral("probe"), 8);
    if (!probe.plugged())
        return QStringLiteral("a real disk could not be mounted: ") + probe.error();
    return {};
}

} // namespace

QString realDiskUnavailableReason()
{
    // The probe runs once per process; later calls repeat its first answer.
    static const QString reason = probeRealDisks();
    return reason;
}

// A new namespace starts with a copy of the mounts, which may still pass mount events to and from
// the original; marking the whole tree private stops that.
void enterPrivateMountNamespace()
{
    if (::geteuid() != 0)
        return;
    // Mounts made after this are seen by this process alone and vanish with it; the loop
    // devices under them are released with their last mount (mount -o loop sets autoclear).
    if (::unshare(CLONE_NEWNS) == 0)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// The mount point is cleaned because mount() finds it by exact text in the mount table: "/tmp/x/"
// becomes "/tmp/x".
RealDisk::RealDisk(QString mountPoint, QString label, int sizeMiB)
    : m_mountPoint(QDir::cleanPath(mountPoint))
    , m_label(std::move(label))
    , m_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    m_image = m_imageDir.path() + QStringLiteral("/disk.img");
    QFile image(m_image);
    // The size is widened before multiplying: 2048 MiB is 2^31 bytes, one more than an int holds.
    if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(sizeMiB) * 1024 * 1024)) {
        m_error = QStringLiteral("cannot make the disk image ") + m_image;
        return;
    }
    image.close();
    // -F lets mkfs work on a plain file, -m 0 holds no blocks back for root, and -U writes the
    // same UUID that facts() reports.
    m_error = runTool(QStringLiteral("mkfs.ext4"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-L"),
            m_label, QStringLiteral("-U"), m_uuid, m_image});
    if (m_error.isEmpty())
        mount();
}

// Runs before m_imageDir is destroyed, so the disk is detached before its image is deleted.
RealDisk::~RealDisk()
{
    if (plugged())
        unplug();
}

platform::BlockFacts RealDisk::facts() const
{
    platform::BlockFacts facts;
    facts.label = m_label;
    facts.fsUuid = m_uuid;
    facts.bus = QStringLiteral("usb");
    facts.removable = true;
    return facts;
}

bool RealDisk::mount()
{
    if (!QDir().mkpath(m_mountPoint)) {
        m_error = QStringLiteral("cannot make the mount folder ") + m_mountPoint;
        return false;
    }
    m_error = runTool(QStringLiteral("mount"),
        {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"), QStringLiteral("loop"), m_image,
            m_mountPoint});
    if (!m_error.isEmpty())
        return false;
    // The mount tool picks the loop device itself, so its name is known only from the table; if
    // several entries share the folder, the last one wins.
    const QList<platform::MountEntry> entries = platform::LinuxDiskInfoSource().mounts();
    for (const platform::MountEntry &entry : entries) {
        if (entry.mountPoint == m_mountPoint)
            m_device = entry.source;
    }
    if (m_device.isEmpty())
        m_error = QStringLiteral("mounted, yet not in the mount table: ") + m_mountPoint;
    // A fresh ext4 root belongs to root alone; a disk plugged on a desktop is the user's.
    QFile::setPermissions(m_mountPoint, QFile::permissions(m_mountPoint) | QFileDevice::WriteOther
            | QFileDevice::ReadOther | QFileDevice::ExeOther);
    return !m_device.isEmpty();
}

void RealDisk::unplug(bool keepFolder)
{
    if (!plugged())
        return;
    ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
    // From here plugged() is false: the source no longer answers for this disk, and a second
    // unplug does nothing.
    m_device.clear();
    // rmdir removes only an empty folder; plugBack() makes it again through mount().
    if (!keepFolder)
        QDir().rmdir(m_mountPoint);
}

bool RealDisk::plugBack()
{
    if (plugged())
        return true;
    return mount();
}

RealDiskSource::RealDiskSource(QList<const RealDisk *> disks)
    : m_disks(std::move(disks))
{
    platform::setDiskInfoSource(this);
}

RealDiskSource::~RealDiskSource()
{
    platform::setDiskInfoSource(nullptr);
}

QList<platform::MountEntry> RealDiskSource::mounts() const
{
    return m_machine.mounts();
}

QCoro::Task<std::optional<platform::BlockFacts>> RealDiskSource::blockFacts(const QString &device)
{
    // The plugged() test keeps a pulled disk, whose device name is empty, from matching an empty
    // `device`.
    for (const RealDisk *disk : std::as_const(m_disks)) {
        if (disk->plugged() && disk->device() == device)
            co_return disk->facts();
    }
    auto facts = m_machine.blockFacts(device);
    co_return co_await std::move(facts);
}

std::optional<platform::SpaceFacts> RealDiskSource::space(const QString &path) const
{
    return m_machine.space(path);
}

} // namespace corvanta::testing
