/*
 * Sends folder questions to one process-wide chooser and tidies its answer into an absolute path.
 * The chooser is not owned here, so it must stay alive while registered and while a question is
 * open.
 */
#include "core/folder_choice.h"

#include <QDir>

#include "platform/desktop_services.h"

namespace corvanta {
namespace {

FolderChooser *g_chooser = nullptr;

} // namespace

void setFolderChooser(FolderChooser *chooser)
{
    g_chooser = chooser;
}

FolderChooser *registeredFolderChooser()
{
    return g_chooser;
}

QCoro::Task<std::optional<QString>> chooseFolder(
    std::optional<QString> initialDirectory, std::optional<QString> confirmButtonText)
{
    FolderChooser *chooser = g_chooser;
    if (!chooser)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> asking
        = chooser->chooseFolder(QString(), initialDirectory.value_or(QString()), confirmButtonText.value_or(QString()));
    std::optional<QString> chosen = co_await std::move(asking);
    // An empty answer counts as a cancel; QDir would read it as the current directory.
    if (!chosen || chosen->isEmpty())
        co_return std::nullopt;
    const QString absolute = QDir::cleanPath(QDir(*chosen).absolutePath());
    co_return absolute;
}

} // namespace corvanta
