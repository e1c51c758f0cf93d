#include "shell/system_open.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace corvanta {

QCoro::Task<> openWithSystem(QString path)
{
    const QUrl url = QDir::isAbsolutePath(path) ? QUrl::fromLocalFile(path) : QUrl(path);
    QDesktopServices::openUrl(url);
    co_return;
}

} // namespace corvanta
