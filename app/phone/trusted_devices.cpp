/*
 * Keeps the paired phones and decides whether a device id and token belong to one of them.
 * loadTrustedDevices fills a store from JSON, issueDeviceToken adds or replaces an entry and saves
 * the whole store, and isTrustedDevice hashes the offered token and compares it with the stored
 * hash. A separate reader takes one preference from the scan settings file.
 */
#include "phone/trusted_devices.h"

#include <QCryptographicHash>
#include <QFile>

#include <stdexcept>

#include <openssl/rand.h>

#include "phone/phone_files.h"
#include "platform/clock.h"

namespace corvanta {

namespace {

QString requiredString(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::runtime_error(std::string("device entry without text ") + key);
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// The pointer leads into the store's list, so a later put or the end of the store can invalidate
// it.
const TrustedDevice *TrustedDeviceStore::find(const QString &deviceId) const
{
    for (const TrustedDevice &device : m_devices) {
        if (device.deviceId == deviceId)
            return &device;
    }
    return nullptr;
}

void TrustedDeviceStore::put(const TrustedDevice &device)
{
    // Replacing in place keeps one entry per id, which find relies on because it stops at the
    // first match.
    for (TrustedDevice &existing : m_devices) {
        if (existing.deviceId == device.deviceId) {
            existing = device;
            return;
        }
    }
    m_devices.append(device);
}

TrustedDevice trustedDeviceFromJson(const nlohmann::json &object)
{
    if (!object.is_object())
        throw std::runtime_error("device entry is not an object");
    TrustedDevice device;
    device.deviceId = requiredString(object, "deviceId");
    device.tokenHash = requiredString(object, "tokenHash");
    const auto name = object.find("deviceName");
    // Missing and null both leave the default, here an empty name and below a pairing time of 0;
    // another type rejects the entry.
    if (name != object.end() && !name->is_null()) {
        if (!name->is_string())
            throw std::runtime_error("deviceName is not text");
        device.deviceName = QString::fromStdString(name->get<std::string>());
    }
    const auto paired = object.find("pairedAt");
    if (paired != object.end() && !paired->is_null()) {
        // A number written as 1.0 is parsed as floating point and is refused as well.
        if (!paired->is_number_integer())
            throw std::runtime_error("pairedAt is not an integer");
        device.pairedAt = paired->get<qint64>();
    }
    return device;
}

nlohmann::ordered_json trustedDeviceToJson(const TrustedDevice &device)
{
    nlohmann::ordered_json object;
    object["deviceId"] = device.deviceId.toStdString();
    object["deviceName"] = device.deviceName.toStdString();
    object["tokenHash"] = device.tokenHash.toStdString();
    object["pairedAt"] = device.pairedAt;
    return object;
}

TrustedDeviceStore loadTrustedDevices(const QString &dataDir)
{
    TrustedDeviceStore store(dataDir + QLatin1Char('/') + QLatin1String(kTrustedDevicesFileName));
    QFile file(store.path());
    // The empty store already carries its path, so it can be filled and saved when no file exists
    // yet.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return store;
    try {
        const nlohmann::json root = nlohmann::json::parse(file.readAll().toStdString());
        if (!root.is_object())
            return store;
        const auto devices = root.find("devices");
        if (devices == root.end() || devices->is_null() || !devices->is_array())
            return store;
        // Entries go in one by one: if the second of three is malformed, the first stays and the
        // third is not read.
        for (const nlohmann::json &entry : *devices)
            store.put(trustedDeviceFromJson(entry));
    } catch (const std::exception &) {
        // The devices read so far stay trusted.
    }
    return store;
}

void saveTrustedDevices(const TrustedDeviceStore &store, const SafeWriteWriter &writer)
{
    // Made an array explicitly, so an empty store is written as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const TrustedDevice &device : store.devices())
        list.push_back(trustedDeviceToJson(device));
    nlohmann::ordered_json root;
    root["devices"] = std::move(list);
    writePhoneFile(store.path(), QByteArray::fromStdString(root.dump()), PhoneFileAccess::Readable, writer);
}

QString hashToken(const QString &token)
{
    // Hashes the token's text, not the random bytes behind it, into 64 lowercase hex digits. A
    // change here would stop stored hashes from matching tokens already issued.
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isTrustedDevice(
    const TrustedDeviceStore &store, const std::optional<QString> &deviceId, const std::optional<QString> &token)
{
    if (!deviceId || !token)
        return false;
    const TrustedDevice *device = store.find(*deviceId);
    return device && device->tokenHash == hashToken(*token);
}

QString issueDeviceToken(TrustedDeviceStore &store, const QString &deviceId, const QString &deviceName)
{
    unsigned char bytes[32];
    // Checked before the store is touched, so on failure the phone's earlier token keeps working.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no secure random bytes");
    // 32 bytes become 64 hex characters.
    const QString token = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
    store.put({deviceId, deviceName, hashToken(token), clock().epochMs()});
    saveTrustedDevices(store);
    return token;
}

std::optional<bool> readSkipWhatsAppPreference(const QString &dataDir)
{
    QFile file(dataDir + QLatin1Char('/') + QLatin1String(kScanPrefsFileName));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    try {
        const nlohmann::json root = nlohmann::json::parse(file.readAll().toStdString());
        if (!root.is_object())
            return std::nullopt;
        const auto value = root.find("skip_whatsapp");
        // A valid object without the key means true, while a value of another type falls through
        // to nullopt: {} gives true, and a skip_whatsapp of 1 gives none.
        if (value == root.end() || value->is_null())
            return true;
        if (value->is_boolean())
            return value->get<bool>();
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

} // namespace corvanta
