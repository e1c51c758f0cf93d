#pragma once

#include <QByteArray>
#include <QString>

#include "volumes/safe_write.h"

namespace corvanta {

enum class PhoneFileAccess {
    Readable,
    OwnerOnly
};

// Replaces the file whole: a crash leaves the old text or the new one, never a
// mix. OwnerOnly files are 0600 from their first byte. Throws std::runtime_error.
// writer: a seam for tests.
void writePhoneFile(
    const QString &path, const QByteArray &bytes, PhoneFileAccess access, const SafeWriteWriter &writer = {});

} // namespace corvanta
