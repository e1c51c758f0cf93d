/*
 * Points HOME and the XDG variables at a temporary folder for the life of one object, and puts the
 * earlier values back in the destructor.
 */
#include "kit/temp_home.h"

#include <QFile>
#include <QFileInfo>

namespace corvanta::testing {
namespace {
// A variable the constructor changes must be listed here, since only these are saved and restored.
const char *const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
}

TempHome::TempHome()
{
    for (const char *name : kVariables)
        m_saved.append({name, qgetenv(name)});
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    // Unset, it falls back to .local/share below HOME, where supportFolder() points.
    qunsetenv("XDG_DATA_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.cache")));
    qunsetenv("XDG_STATE_HOME");
}

TempHome::~TempHome()
{
    for (const auto &[name, value] : m_saved) {
        // A null array means the variable was unset; one set to nothing is empty but not null.
        if (value.isNull())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), value);
    }
}

QString TempHome::makeDir(const QString &relative) const
{
    const QString full = m_dir.path() + QLatin1Char('/') + relative;
    QDir().mkpath(full);
    return full;
}

QString TempHome::writeFile(const QString &relative, const QByteArray &bytes) const
{
    const QString full = m_dir.path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return full;
}

} // namespace corvanta::testing
