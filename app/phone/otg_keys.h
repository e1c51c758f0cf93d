#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "volumes/safe_write.h"

namespace corvanta {

class SecretStore;

inline constexpr char kOtgKeySchema[] = "app.corvanta.OtgKey";
inline constexpr char kOtgKeyFileName[] = "corvanta_otg_keys.json";

// Keeps a disk key a phone hands over: in the desktop's credential store while one
// answers, else in "corvanta_otg_keys.json" (0600) in the support folder, replacing
// the serial's earlier key either way. Runs off the event loop. Throws
// std::runtime_error when neither takes it; the error never holds the key.
QCoro::Task<> storeOtgKey(std::shared_ptr<SecretStore> store, QString supportFolder, QString serial, QString key,
    SafeWriteWriter writer = {});

} // namespace corvanta
