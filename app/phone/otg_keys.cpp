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

void storeInFile(const QString &path, const QString &serial, const QString &key, const SafeWriteWriter &writer)
{
    std::lock_guard lock(otgFileMutex);
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        nlohmann::ordered_json stored = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
        if (stored.is_object())
            keys = std::move(stored);
    }
    keys[serial.toStdString()] = key.toStdString();
    writePhoneFile(path, QByteArray::fromStdString(keys.dump()), PhoneFileAccess::OwnerOnly, writer);
}

} // namespace

QCoro::Task<> storeOtgKey(
    std::shared_ptr<SecretStore> store, QString supportFolder, QString serial, QString key, SafeWriteWriter writer)
{
    const QString path = supportFolder + QLatin1Char('/') + QLatin1String(kOtgKeyFileName);
    QFuture<QString> storing = QtConcurrent::run([store, path, serial, key, writer]() -> QString {
        if (store) {
            SecretItem item;
            item.schema = QLatin1String(kOtgKeySchema);
            item.attributes = {{QStringLiteral("serial"), serial}};
            item.label = QStringLiteral("Corvanta OTG ") + serial;
            item.secret = key;
            if (!store->store(item))
                return QString();
        }
        try {
            storeInFile(path, serial, key, writer);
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
