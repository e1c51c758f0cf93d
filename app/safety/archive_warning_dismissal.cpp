// The archive-disk warning banner's dismissal.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue_database.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "catalogue/sql_value.h"
#include "core/part_host.h"
#include "safety/backup_warnings.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"

namespace corvanta {

QCoro::Task<> SafetyPart::dismissArchiveDiskWarning()
{
    const std::optional<qint64> volumeId = m_archiveDiskWarningVolumeId;
    applyChange(host, [this] { m_archiveDiskWarning.reset(); });
    if (!volumeId)
        co_return;
    const std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    const SettingsStore settings(*db);
    // Read once through the warnings' own reader, so an unreadable value is logged the
    // same way and starts the list afresh.
    QCoro::Task<std::optional<QString>> reading
        = settings.getLocalSetting(*db, settingsKey::archiveDiskWarnDismissedIds);
    const std::optional<QString> stored = co_await std::move(reading);
    const QStringList before = dismissedArchiveDiskIds(stored);
    const std::string id = QString::number(*volumeId).toStdString();
    std::function<void(nlohmann::ordered_json &)> add = [before, id](nlohmann::ordered_json &list) {
        // A change made since the read above is kept when it is a list of texts.
        const bool texts = std::all_of(list.begin(), list.end(), [](const auto &entry) { return entry.is_string(); });
        if (!texts) {
            list = nlohmann::ordered_json::array();
            for (const QString &kept : before)
                list.push_back(kept.toStdString());
        }
        for (const auto &entry : list) {
            if (entry.get<std::string>() == id)
                return;
        }
        list.push_back(id);
    };
    QCoro::Task<nlohmann::ordered_json> writing = settings.updateLocalJsonSetting(
        *db, settingsKey::archiveDiskWarnDismissedIds, nlohmann::ordered_json::array(), add);
    co_await std::move(writing);
}

} // namespace corvanta
