#pragma once

#include <QList>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "volumes/safe_write.h"

namespace corvanta {

class SecretStore;

inline constexpr char kOtgKeySchema[] = "app.corvanta.OtgKey";
inline constexpr char kOtgKeyFileName[] = "corvanta_otg_keys.json";

struct OtgKey {
    QString serial;
    QString key;
};

// Keeps the disk keys a phone hands over, in order: each in the desktop's credential
// store while one answers, else in "corvanta_otg_keys.json" (0600) in the support
// folder, which is read and written once for all of them; a serial's earlier key is
// replaced either way. Runs off the event loop. Throws std::runtime_error when the
// file cannot take the keys that need it; the error never holds a key.
QCoro::Task<> storeOtgKeys(
    std::shared_ptr<SecretStore> store, QString supportFolder, QList<OtgKey> keys, SafeWriteWriter writer = {});

} // namespace corvanta
