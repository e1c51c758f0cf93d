#pragma once

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace corvanta::platform {

// The desktop's file manager, asked to open a file's folder with the file selected.
class FileManagerService {
public:
    virtual ~FileManagerService() = default;
    // False when no file manager took the request (no session bus, no service, an error).
    virtual QCoro::Task<bool> showItem(QString absolutePath) = 0;
};

// The service in use; the session's own unless a test replaced it.
FileManagerService &fileManagerService();
// nullptr puts the session's service back.
void setFileManagerService(FileManagerService *replacement);

// org.freedesktop.FileManager1.ShowItems on the session bus.
class DBusFileManagerService final : public FileManagerService {
public:
    DBusFileManagerService() = default;
    QCoro::Task<bool> showItem(QString absolutePath) override;

private:
    Q_DISABLE_COPY_MOVE(DBusFileManagerService)
};

} // namespace corvanta::platform
