/*
 * Builds a helper's path from the set folder or, when none is set, the application's own. The
 * mutex lets threads read and change the folder at once.
 */
#include "core/helper_programs.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

namespace corvanta {
namespace {

QMutex g_mutex;
std::optional<QString> g_folder;

} // namespace

QString helperProgram(const QString &name)
{
    QMutexLocker lock(&g_mutex);
    const QString folder = g_folder ? *g_folder : QCoreApplication::applicationDirPath();
    return folder + QLatin1Char('/') + name;
}

void setHelperProgramFolder(std::optional<QString> folder)
{
    QMutexLocker lock(&g_mutex);
    g_folder = std::move(folder);
}

} // namespace corvanta
