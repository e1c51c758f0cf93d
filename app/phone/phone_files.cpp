#include "phone/phone_files.h"

#include <stdexcept>

namespace corvanta {

void writePhoneFile(const QString &path, const QByteArray &bytes, PhoneFileAccess access, const SafeWriteWriter &writer)
{
    SafeWriteOptions options;
    // The key would let another local user pose as this computer to a paired phone.
    options.mode = access == PhoneFileAccess::OwnerOnly ? 0600 : 0666;
    options.writer = writer;
    const SafeWriteResult result = safeReplaceFile(SafeWriteSource::bytes(bytes), path, options);
    if (!result.written())
        throw std::runtime_error(
            (result.error.isEmpty() ? QStringLiteral("cannot write ") + path : result.error).toStdString());
}

} // namespace corvanta
