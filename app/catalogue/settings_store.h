#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_keys.h"

namespace corvanta {

// Lower functions over table settings for any device.
QCoro::Task<> settingsSet(
    const SqlExecutor &executor, const QString &key, const std::optional<QString> &value, const QString &deviceId);
QCoro::Task<std::optional<QString>> settingsGet(
    const SqlExecutor &executor, const QString &key, const QString &deviceId);
// Deletes the key of device "local" only.
QCoro::Task<> settingsDelete(const SqlExecutor &executor, const QString &key);

// Pure reading rules of the typed settings.
std::optional<qint64> parseIntSetting(const std::optional<QString> &value);
std::optional<bool> parseFlagSetting(const std::optional<QString> &value);

// The computer's own settings (device "local"). Every operation takes the executor it
// runs on: the database, or the transaction handle of the caller.
class SettingsStore final {
public:
    explicit SettingsStore(CatalogueDatabase &database)
        : m_database(&database)
    { }
    Q_DISABLE_COPY_MOVE(SettingsStore)

    CatalogueDatabase &database() const { return *m_database; }
    // The catalogue import replaces the database; the store works on the new one.
    void setDatabase(CatalogueDatabase &database) { m_database = &database; }
    QString deviceId() const { return settingsKey::localDevice; }

    QCoro::Task<std::optional<QString>> getLocalSetting(const SqlExecutor &executor, const QString &key) const;
    QCoro::Task<> setLocalSetting(const SqlExecutor &executor, const QString &key, const QString &value) const;
    QCoro::Task<std::optional<qint64>> getLocalIntSetting(const SqlExecutor &executor, const QString &key) const;
    QCoro::Task<> setLocalIntSetting(const SqlExecutor &executor, const QString &key, qint64 value) const;
    QCoro::Task<> setLocalBoolSetting(const SqlExecutor &executor, const QString &key, bool value) const;
    // None when absent; true for exactly "1" or "true"; false otherwise.
    QCoro::Task<std::optional<bool>> getLocalFlag(const SqlExecutor &executor, const QString &key) const;
    QCoro::Task<> deleteLocalSetting(const SqlExecutor &executor, const QString &key) const;

    // Read-modify-write of a JSON key in one worker request, so two jobs changing the
    // same key never lose each other's change. A stored value that does not parse,
    // or is not of the empty value's kind, counts as the empty value. Answers the
    // value written.
    QCoro::Task<nlohmann::ordered_json> updateLocalJsonSetting(const SqlExecutor &executor, const QString &key,
        nlohmann::ordered_json emptyValue, std::function<void(nlohmann::ordered_json &)> change) const;

private:
    CatalogueDatabase *m_database;
};

} // namespace corvanta
