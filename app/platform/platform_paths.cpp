/*
 * Derives the data folder from the environment: supportFolder prefers an absolute XDG_DATA_HOME
 * and otherwise builds on homeDirectory.
 */
#include "platform/platform_paths.h"

#include <QDir>

namespace corvanta::platform {

QString homeDirectory()
{
    const QByteArray home = qgetenv("HOME");
    // A HOME set to nothing counts as unset.
    return home.isEmpty() ? QStringLiteral("/Users/Shared") : QString::fromLocal8Bit(home);
}

QString supportFolder()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    // The XDG rules ignore a relative value.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = homeDirectory() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Corvanta");
}

} // namespace corvanta::platform
