#include "phone/phone_files.h"

#include <QSaveFile>

#include <stdexcept>

namespace corvanta {

void writePhoneFile(const QString &path, const QByteArray &bytes, PhoneFileAccess access)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    if (access == PhoneFileAccess::OwnerOnly)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}

} // namespace corvanta
