/*
 * Runs isVolumeDiskMounted over a table of volumes, each with one entry in the root map or none,
 * while a fake disk source reports two mounted disks, one with a readable serial and one without.
 */
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "kit/fake_disk_source.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "volumes/volume_disk_check.h"

using namespace corvanta;
using corvanta::platform::BlockFacts;
using corvanta::testing::FakeDiskSource;
using corvanta::testing::FixtureMountBase;
using corvanta::testing::runTask;

// The disk at a volume's root counts as the volume's only when it reports its serial
// (or the stored serial extends the one read with "-"); the system disk always does.
TEST(VolumeDiskCheck, SerialDecides)
{
    QTemporaryDir dir;
    FixtureMountBase base(dir.path() + QStringLiteral("/media/"));
    FakeDiskSource source;
    const QString root = base(QStringLiteral("Safe"));
    QDir().mkpath(root);
    BlockFacts facts;
    // The file system id is matched without its dash and regardless of case, so it equals the
    // stored 1A2B3C4D below.
    facts.fsUuid = QStringLiteral("1a2b-3c4d");
    facts.bus = QStringLiteral("usb");
    source.mount(root, QStringLiteral("/dev/sdb1"), facts);
    BlockFacts blank;
    blank.bus = QStringLiteral("usb");
    const QString blankRoot = base(QStringLiteral("Blank"));
    QDir().mkpath(blankRoot);
    source.mount(blankRoot, QStringLiteral("/dev/sdc1"), blank);

    struct Case {
        const char *name;
        QString entry; // empty: not in the roots
        std::optional<QString> stored;
        bool mounted;
    };
    // The stored serial may extend the one read but not the other way round: 1A2B3C4D-2 passes and
    // 1A2B, though a prefix of the serial read, does not. The entry may lie below the mount root,
    // as root/Backup does.
    const Case cases[] = {
        {"its serial", root + QStringLiteral("/Backup"), QStringLiteral("1A2B3C4D"), true},
        {"stored serial extends the one read", root, QStringLiteral("1A2B3C4D-2"), true},
        {"another disk at its root", root, QStringLiteral("FFFF0000"), false},
        {"a serial that only starts the same", root, QStringLiteral("1A2B"), false},
        {"no stored serial", root, std::nullopt, true},
        {"no serial readable", blankRoot, QStringLiteral("1A2B3C4D"), false},
        {"not in the roots", QString(), QStringLiteral("1A2B3C4D"), false},
        {"root no longer mounted", base(QStringLiteral("Gone")), QStringLiteral("1A2B3C4D"), false},
        {"system disk", dir.path() + QStringLiteral("/Photos"), QStringLiteral("anything"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Volume volume;
        volume.id = 7;
        volume.serialNumber = c.stored;
        VolumeRootMap roots;
        // Without an entry for id 7 the volume has no root to look at and counts as not mounted.
        if (!c.entry.isEmpty())
            roots.insert(7, c.entry);
        EXPECT_EQ(runTask(isVolumeDiskMounted(roots, volume)), c.mounted);
    }
}
