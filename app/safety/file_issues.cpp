#include "safety/file_issues.h"

#include <QDateTime>

#include <functional>

#include "catalogue/settings_store.h"

namespace corvanta {

QCoro::Task<> addFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash, QString name,
    QString path, QString reason)
{
    if (hash.isEmpty())
        co_return;
    const std::string hashText = hash.toStdString();
    const std::string reasonText = reason.toStdString();
    const std::string nameText = name.toStdString();
    const std::string pathText = path.toStdString();
    const std::string ts
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'000'")).toStdString();
    std::function<void(nlohmann::ordered_json &)> append = [&](nlohmann::ordered_json &list) {
        for (const auto &entry : list) {
            if (entry.is_object() && entry.value("hash", std::string()) == hashText
                && entry.value("reason", std::string()) == reasonText)
                return;
        }
        nlohmann::ordered_json entry;
        entry["hash"] = hashText;
        entry["name"] = nameText;
        entry["reason"] = reasonText;
        entry["ts"] = ts;
        if (!pathText.empty())
            entry["path"] = pathText;
        list.push_back(std::move(entry));
    };
    QCoro::Task<nlohmann::ordered_json> update
        = settings.updateLocalJsonSetting(executor, settingsKey::fileIssues, nlohmann::ordered_json::array(), append);
    co_await std::move(update);
}

} // namespace corvanta
