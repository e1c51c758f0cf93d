/*
 * Builds real files, folders and links below one root and turns scanned paths into lists that
 * compare easily. The creating methods resolve their relative path through path(), make missing
 * parent folders and return the full path for further use.
 */
#include "volumes/scan_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <unistd.h>

#include "core/log_service.h"
#include "kit/log_lines.h"

namespace corvanta::testing {

FixtureTree::FixtureTree(QString root)
    : m_root(std::move(root))
{
    QDir().mkpath(m_root);
}

QString FixtureTree::path(const QString &relative) const
{
    return m_root + QLatin1Char('/') + relative;
}

QString FixtureTree::file(const QString &relative, const QByteArray &bytes)
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).path());
    QFile out(full);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out.write(bytes);
    return full;
}

QString FixtureTree::folder(const QString &relative)
{
    const QString full = path(relative);
    QDir().mkpath(full);
    return full;
}

QString FixtureTree::link(const QString &relative, const QString &target)
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).path());
    // A relative target resolves from the link's own folder, not from m_root, and it need not
    // exist.
    [[maybe_unused]] const int rc
        = ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(full).constData());
    return full;
}

QStringList logLines()
{
    return logFileLines();
}

QStringList relativeSorted(const QStringList &paths, const QString &root)
{
    QStringList out;
    // The slash belongs to the prefix test: with root /a/vol, /a/vol/x.jpg becomes x.jpg, while
    // /a/volume/x.jpg stays whole.
    for (const QString &p : paths)
        out << (p.startsWith(root + QLatin1Char('/')) ? p.mid(root.size() + 1) : p);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace corvanta::testing
