#include "shell/system_open.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <utility>

#include "platform/file_manager.h"

namespace corvanta {

QCoro::Task<> openWithSystem(QString path)
{
    const QUrl url = QDir::isAbsolutePath(path) ? QUrl::fromLocalFile(path) : QUrl(path);
    QDesktopServices::openUrl(url);
    co_return;
}

QCoro::Task<> revealInFinder(QString path)
{
    // A relative path would be taken against our own working folder, which is not the
    // file the caller meant.
    if (!QDir::isAbsolutePath(path))
        co_return;
    const QString cleaned = QDir::cleanPath(path);
    QCoro::Task<bool> asked = platform::fileManagerService().showItem(cleaned);
    const bool shown = co_await std::move(asked);
    if (shown)
        co_return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(cleaned).absolutePath()));
}

} // namespace corvanta
