#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "volumes/safe_write.h"

namespace corvanta {

struct TrustedDevice {
    QString deviceId;
    QString deviceName;
    QString tokenHash; // hashToken of the issued token; the token itself is never kept
    qint64 pairedAt = 0; // epoch ms

    bool operator==(const TrustedDevice &) const = default;
};

inline constexpr const char *kTrustedDevicesFileName = "trusted_devices.json";
inline constexpr const char *kScanPrefsFileName = "scan_prefs.json";

// The paired phones in pairing order; a re-paired id keeps its place.
class TrustedDeviceStore {
public:
    TrustedDeviceStore() = default;
    explicit TrustedDeviceStore(QString path)
        : m_path(std::move(path))
    { }

    const QString &path() const { return m_path; }
    const QList<TrustedDevice> &devices() const { return m_devices; }
    const TrustedDevice *find(const QString &deviceId) const;
    // Adds the device, or replaces the entry of its id in place.
    void put(const TrustedDevice &device);

private:
    QString m_path;
    QList<TrustedDevice> m_devices;
};

// Throws std::runtime_error when a required key is missing or of another type.
TrustedDevice trustedDeviceFromJson(const nlohmann::json &object);
nlohmann::ordered_json trustedDeviceToJson(const TrustedDevice &device);

// Never fails: a broken file gives the devices read before the fault.
TrustedDeviceStore loadTrustedDevices(const QString &dataDir);
// Rewrites the whole file; throws std::runtime_error when it cannot be written
// (the old file then stays whole). writer: a seam for tests.
void saveTrustedDevices(const TrustedDeviceStore &store, const SafeWriteWriter &writer = {});

QString hashToken(const QString &token);
bool isTrustedDevice(
    const TrustedDeviceStore &store, const std::optional<QString> &deviceId, const std::optional<QString> &token);
// A new random token for the id (replacing its old one), saved; answers the token.
QString issueDeviceToken(TrustedDeviceStore &store, const QString &deviceId, const QString &deviceName);

// The messaging-app preference of "scan_prefs.json" in dataDir: none leaves the
// current value (no file, unreadable, not an object, not a boolean).
std::optional<bool> readSkipWhatsAppPreference(const QString &dataDir);

} // namespace corvanta
