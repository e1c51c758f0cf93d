// glib's headers name a struct member "signals": Qt's keyword macros are off for this
// file (see its CMakeLists), so the include order does not matter.
#include "platform/secret_store.h"

#include <QByteArray>
#include <QFileInfo>

#include <memory>
#include <vector>

#include <libsecret/secret.h>

namespace corvanta {

namespace {

bool sessionBusReachable()
{
    // The address is only looked for, not connected to, so a dead bus still passes and shows up
    // later as the store's own error.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

} // namespace

std::optional<QString> SystemSecretStore::store(const SecretItem &item)
{
    // GLib would otherwise try to launch a bus of its own.
    if (!sessionBusReachable())
        return QStringLiteral("no session bus");

    // The schema and the table below point into these byte arrays without copying, so the arrays
    // must live until the store call returns and the vectors must stay as they are once filled.
    const QByteArray schemaName = item.schema.toUtf8();
    std::vector<QByteArray> names;
    std::vector<QByteArray> values;
    for (const auto &[name, value] : item.attributes) {
        names.push_back(name.toUtf8());
        values.push_back(value.toUtf8());
    }

    SecretSchema schema{};
    schema.name = schemaName.constData();
    schema.flags = SECRET_SCHEMA_NONE;
    // libsecret's schema has 32 slots and ends its list at the first null name; filling at most 31
    // of the zeroed slots keeps that end mark.
    const size_t count = std::min(names.size(), size_t(31));
    for (size_t i = 0; i < count; ++i) {
        schema.attributes[i].name = names[i].constData();
        schema.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    }

    // Created without destroy functions: the vectors own the strings, and the table frees itself
    // alone.
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
        g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
    for (size_t i = 0; i < count; ++i)
        g_hash_table_insert(
            attributes.get(), const_cast<char *>(names[i].constData()), const_cast<char *>(values[i].constData()));

    const QByteArray label = item.label.toUtf8();
    const QByteArray secret = item.secret.toUtf8();
    GError *error = nullptr;
    const gboolean stored = secret_password_storev_sync(
        &schema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(), nullptr, &error);
    if (stored)
        return std::nullopt;
    // The text is copied before the error that owns it is freed.
    QString reason = error && error->message ? QString::fromUtf8(error->message) : QStringLiteral("not stored");
    if (error)
        g_error_free(error);
    return reason;
}

} // namespace corvanta
