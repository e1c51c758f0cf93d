/*
 * Keeps the per-file warnings as one JSON array in a local setting. The writers build a function
 * that edits the array and hand it to updateIssues, which passes it to the settings store with an
 * empty array as the default. The loader reads the text itself and turns its objects into
 * FileIssue values. Elements that are not objects are skipped when reading and kept when removing.
 */
#include "safety/file_issues.h"

#include <QDateTime>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "catalogue/settings_store.h"
#include "safety/file_issue_batch.h"

namespace corvanta {

namespace {

// A missing key or a non-string value reads as empty text instead of throwing, so {"hash": 5}
// gives an empty hash.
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

// The quoted '000' is literal padding after the milliseconds: .123 is stored as .123000.
QString fileIssueTimestamp()
{
    // Six fractional digits, as the guide's date reader expects them.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'000'"));
}

QCoro::Task<> addFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash, QString name,
    QString path, QString reason)
{
    // A list of one, so the checks of addFileIssues apply here too. The braces follow the field
    // order of FileIssue, not the parameter order.
    QCoro::Task<> adding = addFileIssues(settings, executor, {FileIssue{hash, name, reason, QString(), path}});
    co_await std::move(adding);
}

QCoro::Task<> addFileIssues(const SettingsStore &settings, const SqlExecutor &executor, QList<FileIssue> issues)
{
    issues.removeIf([](const FileIssue &issue) { return issue.hash.isEmpty(); });
    if (issues.isEmpty())
        co_return;
    const QString now = fileIssueTimestamp();
    for (FileIssue &issue : issues) {
        if (issue.ts.isEmpty())
            issue.ts = now;
    }
    // Captures by reference: `issues` lives in this coroutine's frame, which stays suspended at
    // the co_await below until the update is done.
    std::function<void(nlohmann::ordered_json &)> append = [&](nlohmann::ordered_json &list) {
        // One entry per fingerprint and reason; a set, so a long list is not walked per issue.
        std::set<std::pair<std::string, std::string>> known;
        for (const auto &entry : list) {
            if (entry.is_object())
                known.emplace(textField(entry, "hash").toStdString(), textField(entry, "reason").toStdString());
        }
        for (const FileIssue &issue : issues) {
            // The set also grows with what is appended, so repeats inside the batch are dropped.
            // With (A, hashMismatch) stored, a batch of that pair and (A, fileMissing) twice
            // appends one entry; the stored one keeps its old time.
            if (!known.emplace(issue.hash.toStdString(), issue.reason.toStdString()).second)
                continue;
            nlohmann::ordered_json entry;
            entry["hash"] = issue.hash.toStdString();
            entry["name"] = issue.name.toStdString();
            entry["reason"] = issue.reason.toStdString();
            entry["ts"] = issue.ts.toStdString();
            // Left out when empty; textField reads the missing key back as an empty path.
            if (!issue.path.isEmpty())
                entry["path"] = issue.path.toStdString();
            list.push_back(std::move(entry));
        }
    };
    co_await updateIssues(settings, executor, std::move(append));
}

QCoro::Task<> removeFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash)
{
    std::function<void(nlohmann::ordered_json &)> drop = [&](nlohmann::ordered_json &list) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::array();
        for (auto &entry : list) {
            // Kept entries are moved out of `list`, which is then replaced whole.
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
        // With exceptions off, invalid text gives a discarded value, which fails the array check
        // below.
        const nlohmann::ordered_json list
            = nlohmann::ordered_json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
        if (!list.is_array())
            co_return issues;
        for (const auto &entry : list) {
            if (entry.is_object())
                issues.append(issueOf(entry));
        }
    } catch (const std::exception &) {
        // A failure part-way returns no issues at all, not the ones gathered so far.
        issues.clear();
    }
    co_return issues;
}

} // namespace corvanta
