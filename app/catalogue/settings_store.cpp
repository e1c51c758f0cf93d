/*
 * Keeps settings as text in one table keyed by device and key, and layers typed access on top. The
 * free functions build the SQL arguments and hand them to the given executor. The store's methods
 * fix the device to the local one, turn integers and flags into text on the way in, and use the
 * parse functions on the way out. JSON settings take another path: reading, changing and writing
 * happen in a single worker call instead of separate awaited ones.
 */
#include "catalogue/settings_store.h"

#include "catalogue/query.h"

namespace corvanta {
namespace {

// The placeholders run device, key, value, while settingsSet takes the key first, so the argument
// list must follow this order and not the parameters.
const QString kSetSql = QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES (?, ?, ?)");
const QString kGetSql = QStringLiteral("SELECT value FROM settings WHERE device_id = ? AND key = ?");
const QString kDeleteSql = QStringLiteral("DELETE FROM settings WHERE device_id = ? AND key = ?");

} // namespace

QCoro::Task<> settingsSet(
    const SqlExecutor &executor, const QString &key, const std::optional<QString> &value, const QString &deviceId)
{
    // An empty optional binds as NULL: the statement still writes a row, and settingsGet then
    // answers none for it, just as for a missing row.
    return executeSql(executor, kSetSql, {deviceId, key, SqlValue(value)});
}

QCoro::Task<std::optional<QString>> settingsGet(
    const SqlExecutor &executor, const QString &key, const QString &deviceId)
{
    // Built outside the await: GCC 12 mishandles braced lists inside co_await.
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withString(deviceId));
    variables.push_back(SqlVariable::withString(key));
    CustomSelect select = customSelect(executor, kGetSql, std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return std::nullopt;
    co_return readOptionalColumn<QString>(*row, QStringLiteral("value"));
}

QCoro::Task<> settingsDelete(const SqlExecutor &executor, const QString &key)
{
    return executeSql(executor, kDeleteSql, {settingsKey::localDevice, key});
}

// Spaces around the number are dropped, so " 42 " gives 42. Blank text, "12.5" and a number beyond
// 64 bits all give none, so a caller can't tell a bad value from an absent one.
std::optional<qint64> parseIntSetting(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 n = trimmed.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// Unlike parseIntSetting, this neither trims nor ignores case: " 1" and "TRUE" are false, not
// none.
std::optional<bool> parseFlagSetting(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    return *value == QLatin1String("1") || *value == QLatin1String("true");
}

QCoro::Task<std::optional<QString>> SettingsStore::getLocalSetting(
    const SqlExecutor &executor, const QString &key) const
{
    return settingsGet(executor, key, settingsKey::localDevice);
}

QCoro::Task<> SettingsStore::setLocalSetting(
    const SqlExecutor &executor, const QString &key, const QString &value) const
{
    return settingsSet(executor, key, value, settingsKey::localDevice);
}

QCoro::Task<std::optional<qint64>> SettingsStore::getLocalIntSetting(
    const SqlExecutor &executor, const QString &key) const
{
    co_return parseIntSetting(co_await getLocalSetting(executor, key));
}

QCoro::Task<> SettingsStore::setLocalIntSetting(const SqlExecutor &executor, const QString &key, qint64 value) const
{
    return setLocalSetting(executor, key, QString::number(value));
}

QCoro::Task<> SettingsStore::setLocalBoolSetting(const SqlExecutor &executor, const QString &key, bool value) const
{
    // These texts must stay among the ones parseFlagSetting knows, or a stored true would read
    // back as false.
    return setLocalSetting(executor, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

QCoro::Task<std::optional<bool>> SettingsStore::getLocalFlag(const SqlExecutor &executor, const QString &key) const
{
    co_return parseFlagSetting(co_await getLocalSetting(executor, key));
}

QCoro::Task<> SettingsStore::deleteLocalSetting(const SqlExecutor &executor, const QString &key) const
{
    return settingsDelete(executor, key);
}

QCoro::Task<nlohmann::ordered_json> SettingsStore::updateLocalJsonSetting(const SqlExecutor &executor,
    const QString &key, nlohmann::ordered_json emptyValue, std::function<void(nlohmann::ordered_json &)> change) const
{
    // The change runs on the worker, between the read and the write.
    return executor.runOnWorker<nlohmann::ordered_json>(
        [key, emptyValue = std::move(emptyValue), change = std::move(change)](SqliteConnection &db) {
            const std::vector<ResultRow> rows = db.select(kGetSql, {settingsKey::localDevice, key});
            // Works on a copy, because the captured empty value is const inside the lambda and its
            // type is still needed for the check below.
            nlohmann::ordered_json value = emptyValue;
            if (!rows.empty()) {
                if (const std::optional<QString> text = readOptionalColumn<QString>(rows.front(), u"value")) {
                    nlohmann::ordered_json parsed
                        = nlohmann::ordered_json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
                    // The kinds must match exactly: with {} as the empty value, a stored [1,2]
                    // parses but is an array, so the change starts from {} and the result
                    // overwrites the array.
                    if (!parsed.is_discarded() && parsed.type() == emptyValue.type())
                        value = std::move(parsed);
                }
            }
            // If the change throws, the write below is not reached and the stored text stays as it
            // was.
            change(value);
            db.execute(kSetSql, {settingsKey::localDevice, key, QString::fromStdString(value.dump())});
            return value;
        });
}

} // namespace corvanta
