#include "safety/file_issues.h"

#include <QDateTime>

#include <functional>

#include "catalogue/settings_store.h"

namespace corvanta {

namespace {

QString textField(const nlohmann::ordered_json &entry, const char *key)
{
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get<std::string>());
}

FileIssue issueOf(const nlohmann::ordered_json &entry)
{
    return FileIssue{textField(entry, "hash"), textField(entry, "name"), textField(entry, "reason"),
        textField(entry, "ts"), textField(entry, "path")};
}

QCoro::Task<> updateIssues(
    const SettingsStore &settings, const SqlExecutor &executor, std::function<void(nlohmann::ordered_json &)> change)
{
    QCoro::Task<nlohmann::ordered_json> update = settings.updateLocalJsonSetting(
        executor, settingsKey::fileIssues, nlohmann::ordered_json::array(), std::move(change));
    co_await std::move(update);
}

} // namespace

bool sameFileIssue(const FileIssue &issue, const QString &hash, const QString &reason)
{
    return issue.hash == hash && issue.reason == reason;
}

QCoro::Task<> addFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash, QString name,
    QString path, QString reason)
{
    if (hash.isEmpty())
        co_return;
    // Six fractional digits, as the guide's date reader expects them.
    const std::string ts
        = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'000'")).toStdString();
    std::function<void(nlohmann::ordered_json &)> append = [&](nlohmann::ordered_json &list) {
        for (const auto &entry : list) {
            if (entry.is_object() && sameFileIssue(issueOf(entry), hash, reason))
                return;
        }
        nlohmann::ordered_json entry;
        entry["hash"] = hash.toStdString();
        entry["name"] = name.toStdString();
        entry["reason"] = reason.toStdString();
        entry["ts"] = ts;
        if (!path.isEmpty())
            entry["path"] = path.toStdString();
        list.push_back(std::move(entry));
    };
    co_await updateIssues(settings, executor, std::move(append));
}

QCoro::Task<> removeFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash)
{
    std::function<void(nlohmann::ordered_json &)> drop = [&](nlohmann::ordered_json &list) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::array();
        for (auto &entry : list) {
            if (!entry.is_object() || issueOf(entry).hash != hash)
                kept.push_back(std::move(entry));
        }
        list = std::move(kept);
    };
    co_await updateIssues(settings, executor, std::move(drop));
}

QCoro::Task<> removeFileIssueReasons(const SettingsStore &settings, const SqlExecutor &executor, QList<QString> reasons)
{
    std::function<void(nlohmann::ordered_json &)> drop = [&](nlohmann::ordered_json &list) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::array();
        for (auto &entry : list) {
            if (!entry.is_object() || !reasons.contains(issueOf(entry).reason))
                kept.push_back(std::move(entry));
        }
        list = std::move(kept);
    };
    co_await updateIssues(settings, executor, std::move(drop));
}

QCoro::Task<QList<FileIssue>> loadFileIssues(const SettingsStore &settings, const SqlExecutor &executor)
{
    QList<FileIssue> issues;
    try {
        const std::optional<QString> text = co_await settings.getLocalSetting(executor, settingsKey::fileIssues);
        if (!text)
            co_return issues;
        const nlohmann::ordered_json list
            = nlohmann::ordered_json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
        if (!list.is_array())
            co_return issues;
        for (const auto &entry : list) {
            if (entry.is_object())
                issues.append(issueOf(entry));
        }
    } catch (const std::exception &) {
        issues.clear();
    }
    co_return issues;
}

} // namespace corvanta
