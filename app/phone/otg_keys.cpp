/*
 * Saves disk keys on a pool thread, first offering each to the credential store and gathering the
 * refused ones for a single update of a JSON file. The coroutine waits for that work and turns its
 * error text into an exception. A process-wide mutex covers the whole read, merge and write of the
 * file.
 */
#include "phone/otg_keys.h"

#include <QFile>

#include <mutex>
#include <stdexcept>

#include <QtConcurrent/QtConcurrentRun>
#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "phone/phone_files.h"
#include "platform/secret_store.h"

namespace corvanta {

namespace {

// Two requests at once must not lose each other's key in the file.
std::mutex otgFileMutex;

void storeInFile(const QString &path, const QList<OtgKey> &keys, const SafeWriteWriter &writer)
{
    std::lock_guard lock(otgFileMutex);
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // With exceptions off, malformed text gives a discarded value that is no object, so the
        // merge starts from an empty one, as it does when the file cannot be opened.
        nlohmann::ordered_json read = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
        if (read.is_object())
            stored = std::move(read);
    }
    for (const OtgKey &key : keys)
        stored[key.serial.toStdString()] = key.key.toStdString();
    writePhoneFile(path, QByteArray::fromStdString(stored.dump()), PhoneFileAccess::OwnerOnly, writer);
}

} // namespace

QCoro::Task<> storeOtgKeys(
    std::shared_ptr<SecretStore> store, QString supportFolder, QList<OtgKey> keys, SafeWriteWriter writer)
{
    const QString path = supportFolder + QLatin1Char('/') + QLatin1String(kOtgKeyFileName);
    // The task captures by value and shares ownership of the store, so it does not rely on the
    // caller's arguments while it runs.
    QFuture<QString> storing = QtConcurrent::run([store, path, keys = std::move(keys), writer]() -> QString {
        QList<OtgKey> forFile;
        for (const OtgKey &key : keys) {
            if (store) {
                SecretItem item;
                item.schema = QLatin1String(kOtgKeySchema);
                item.attributes = {{QStringLiteral("serial"), key.serial}};
                item.label = QStringLiteral("Corvanta OTG ") + key.serial;
                item.secret = key.key;
                if (!store->store(item))
                    continue;
            }
            forFile << key;
        }
        // When the store took every key, the file is neither read nor rewritten.
        if (forFile.isEmpty())
            return QString();
        try {
            storeInFile(path, forFile, writer);
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return QString();
    });
    const QString error = co_await storing;
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
}

} // namespace corvanta
