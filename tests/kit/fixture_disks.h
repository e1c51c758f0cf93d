#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include "kit/fake_disk_source.h"
#include "kit/mount_base_fixture.h"

namespace corvanta::testing {

// Disks mounted under a fixture mount base in a temporary folder, with the fake disk
// source answering for them; a fixture takes it in beside its own base class.
class FixtureDisks {
protected:
    // A disk mounted at the base under `name`, whose file-system UUID is its serial.
    QString mountDisk(const QString &name, const QString &serial)
    {
        QDir().mkpath(base(name));
        platform::BlockFacts facts;
        facts.label = name;
        facts.fsUuid = serial;
        facts.bus = QStringLiteral("usb");
        disks.mount(base(name), QStringLiteral("/dev/sd") + name, facts);
        return base(name);
    }

    QTemporaryDir mounts;
    FixtureMountBase base{mounts.path() + QStringLiteral("/media/")};
    FakeDiskSource disks;
};

} // namespace corvanta::testing
