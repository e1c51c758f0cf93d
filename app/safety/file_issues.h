#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SettingsStore;
class SqlExecutor;

// One per-file warning of setting "file_issues": a copy found missing or damaged by
// the integrity check, or a thumbnail that kept failing.
struct FileIssue {
    QString hash;
    QString name;
    // "fileMissing", "hashMismatch" or "pregenFail".
    QString reason;
    // Local time as stored, "yyyy-MM-ddTHH:mm:ss.ffffff".
    QString ts;
    // Empty when the entry has none.
    QString path;

    friend bool operator==(const FileIssue &, const FileIssue &) = default;
};

// The entry matches this fingerprint and reason (one entry per pair is kept).
bool sameFileIssue(const FileIssue &issue, const QString &hash, const QString &reason);

// Records a problem with a file in setting "file_issues", once per fingerprint and
// reason; nothing for an empty fingerprint.
QCoro::Task<> addFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash, QString name,
    QString path, QString reason);
// Drops every entry of the fingerprint, whatever its reason.
QCoro::Task<> removeFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash);
// Keeps only the entries whose reason is not one of `reasons`.
QCoro::Task<> removeFileIssueReasons(
    const SettingsStore &settings, const SqlExecutor &executor, QList<QString> reasons);
// The stored list; empty when absent or unreadable.
QCoro::Task<QList<FileIssue>> loadFileIssues(const SettingsStore &settings, const SqlExecutor &executor);

} // namespace corvanta
