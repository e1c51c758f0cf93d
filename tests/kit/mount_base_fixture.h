#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "platform/mount_bases.h"

namespace corvanta::testing {

// Points the mount-base seam at one fixture folder for its lifetime, so no test
// depends on the machine's disks. The default lies under the accepted start "/tmp/".
class FixtureMountBase {
public:
    explicit FixtureMountBase(const QString &base = QStringLiteral("/tmp/cv-mnt/"))
        : m_saved(qgetenv(platform::kMountBaseVariable))
        , m_base(base)
    {
        qputenv(platform::kMountBaseVariable, QFile::encodeName(base));
    }
    ~FixtureMountBase()
    {
        if (m_saved.isNull())
            qunsetenv(platform::kMountBaseVariable);
        else
            qputenv(platform::kMountBaseVariable, m_saved);
    }
    FixtureMountBase(const FixtureMountBase &) = delete;
    FixtureMountBase &operator=(const FixtureMountBase &) = delete;

    // The base followed by a disk's mount name and the rest of a path.
    QString operator()(const QString &rest) const { return m_base + rest; }
    QString base() const { return m_base; }

private:
    QByteArray m_saved;
    QString m_base;
};

} // namespace corvanta::testing
