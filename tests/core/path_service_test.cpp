#include <QString>

#include <gtest/gtest.h>

#include "core/path_service.h"
#include "kit/mount_base_fixture.h"

using namespace corvanta;
using corvanta::testing::FixtureMountBase;

namespace {

struct PathRow {
    QString input;
    QString expected;
};

} // namespace

// The mount root of a path is the base plus one component, exact case, else empty.
TEST(PathService, VolumeRootOfTable)
{
    FixtureMountBase m;
    const PathRow rows[] = {
        {m("Disk/Photos/a.jpg"), m("Disk")},
        {m("Disk"), m("Disk")},
        {m(""), m("")},
        {QStringLiteral("/TMP/cv-mnt/Disk/x"), QString()},
        {QString(), QString()},
        {QStringLiteral("/home/ann"), QString()},
        {QStringLiteral("/Volumes/Disk/x"), QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input.toStdString());
        EXPECT_EQ(volumeRootOf(row.input), row.expected);
    }
}

// Stripping removes only the mount root; system-disk paths stay whole.
TEST(PathService, StripVolumeRootTable)
{
    FixtureMountBase m;
    const PathRow rows[] = {
        {m("Disk"), QString()},
        {m("Disk/Photos"), QStringLiteral("/Photos")},
        {QStringLiteral("/home/ann/Pictures"), QStringLiteral("/home/ann/Pictures")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input.toStdString());
        EXPECT_EQ(stripVolumeRoot(row.input), row.expected);
    }
}

// The relative form ignores case in its plain prefix test and drops one leading "/".
TEST(PathService, RelativeToRootTable)
{
    FixtureMountBase m;
    const struct {
        QString path, root, expected;
    } rows[] = {
        {m("Disk/Photos/2020/a.jpg"), m("Disk/photos"), QStringLiteral("2020/a.jpg")},
        {m("Disk/Photos2/a.jpg"), m("Disk/Photos"), QStringLiteral("2/a.jpg")},
        {QStringLiteral("/home/ann/x.jpg"), m("Other/Pics"), QStringLiteral("home/ann/x.jpg")},
        // A backslash is part of the name on this system.
        {m("Disk/Photos/Mare\\2019.jpg"), m("Disk/Photos"), QStringLiteral("Mare\\2019.jpg")},
        {QStringLiteral("/home/ann/Pictures/a\\b/c.jpg"), QStringLiteral("/home/ann/Pictures"),
            QStringLiteral("a\\b/c.jpg")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_EQ(relativeToRoot(row.path, row.root), row.expected);
    }
    // Paths in Windows form (imported rows) still turn their backslashes into "/".
    EXPECT_EQ(relativeToRootFromWindowsPath(QStringLiteral("C:\\Foto\\sub\\b.jpg"), QStringLiteral("C:\\Foto")),
        QStringLiteral("sub/b.jpg"));
}

// Absolute copy paths take the current mount root from the map, never the stored one.
TEST(PathService, AbsoluteCopyPathTable)
{
    FixtureMountBase m;
    const VolumeRootMap map = {{5, m("New/Photos")}};
    const struct {
        QString rel;
        std::optional<QString> scan, root;
        std::optional<qint64> id;
        VolumeRootMap roots;
        QString expected;
    } rows[] = {
        {QStringLiteral("a/b.jpg"), m("Old/Photos/"), std::nullopt, 5, map, m("New/Photos/a/b.jpg")},
        {QStringLiteral("/a.jpg"), QStringLiteral("/home/ann/Pictures"), QStringLiteral("/"), std::nullopt, {},
            QStringLiteral("/home/ann/Pictures/a.jpg")},
        {QString(), m("Old/Photos/"), m("Old"), 5, map, QString()},
        {QStringLiteral("a.jpg"), QStringLiteral("/Photos"), std::nullopt, 9, map, QStringLiteral("/Photos/a.jpg")},
        {QStringLiteral("//a.jpg"), QStringLiteral("/Photos//"), std::nullopt, std::nullopt, {},
            QStringLiteral("/Photos///a.jpg")},
        {QStringLiteral("x.jpg"), QStringLiteral("/DCIM"), m("Cam/"), 7, map, m("Cam/DCIM/x.jpg")},
    };
    for (const auto &row : rows)
        EXPECT_EQ(absoluteCopyPath(row.rel, row.scan, row.root, row.id, row.roots), row.expected)
            << row.rel.toStdString();
}

// A volume absent from the map is not mounted; a folder without "/" gets one.
TEST(PathService, MountedPath)
{
    FixtureMountBase m;
    const VolumeRootMap roots = {{1, m("Disk/Photos")}, {2, QStringLiteral("/home/ann/Pictures")}};
    EXPECT_EQ(mountedPath(roots, 3, QStringLiteral("/Photos")), std::nullopt);
    EXPECT_EQ(mountedPath(roots, 1, QStringLiteral("/Photos")), m("Disk/Photos"));
    EXPECT_EQ(mountedPath(roots, 1, QStringLiteral("Photos")), m("Disk/Photos"));
    EXPECT_EQ(mountedPath(roots, 2, QStringLiteral("/home/ann/Pictures")), QStringLiteral("/home/ann/Pictures"));
}

// A trailing "/" is appended even when one is there; the empty root becomes "/".
TEST(PathService, WithTrailingSlash)
{
    FixtureMountBase m;
    EXPECT_EQ(withTrailingSlash(QString()), QStringLiteral("/"));
    EXPECT_EQ(withTrailingSlash(m("Disk/")), m("Disk//"));
    EXPECT_EQ(withTrailingSlash(m("Disk")), m("Disk/"));
}

// The accepted starts are the original list plus this system's own folders.
TEST(PathService, AcceptedAbsolutePaths)
{
    for (const char *accepted : {"/Users/a", "/Volumes/x", "/tmp/x", "/home/ann/x", "/media/ann/Disk", "/mnt/x",
             "/run/media/ann/D", "/srv/x", "/usr/lib"})
        EXPECT_TRUE(isAbsoluteMacPath(QString::fromLatin1(accepted))) << accepted;
    for (const char *refused : {"", "relative/x", "C:\\x", "/etc/passwd", "/home", "/run/user/1000/x", "/users/a",
             "/DCIM/x.jpg", "/sdcard/DCIM/x.jpg"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(isAbsoluteMacPath(QString::fromLatin1(refused)));
    }
}

// Every absolute folder may be scanned (the root's home, a top-level data folder)
// except the kernel's pseudo file systems and /run outside its media folder.
TEST(PathService, AcceptedScanRoots)
{
    for (const char *accepted :
        {"/Users/a", "/tmp/x", "/home/ann/x", "/media/ann/Disk", "/mnt/x", "/run/media/ann/D", "/srv/x", "/usr/lib",
            "/root", "/root/Pictures", "/data", "/home", "/", "/process", "/system/x", "/devices"})
        EXPECT_TRUE(isAcceptedScanRoot(QString::fromLatin1(accepted))) << accepted;
    for (const char *refused : {"", "relative/x", "C:\\x", "/proc", "/proc/1/root", "/sys", "/sys/class", "/dev",
             "/dev/sda1", "/run", "/run/user/1000/x", "/run/media", "/home/../proc/self", "//sys/x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(isAcceptedScanRoot(QString::fromLatin1(refused)));
    }
}

// Without the fixture variable the machine's own bases are used, all ending in "/".
TEST(PathService, MachineMountBases)
{
    qunsetenv(platform::kMountBaseVariable);
    const QStringList bases = platform::mountBases();
    ASSERT_FALSE(bases.isEmpty());
    EXPECT_TRUE(bases.contains(QStringLiteral("/mnt/")));
    for (const QString &base : bases) {
        EXPECT_TRUE(base.endsWith(QLatin1Char('/')));
        EXPECT_TRUE(isAbsoluteMacPath(base)) << base.toStdString();
    }
    EXPECT_EQ(volumeRootOf(QStringLiteral("/mnt/usb/DCIM/a.jpg")), QStringLiteral("/mnt/usb"));
}
