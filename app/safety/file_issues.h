#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SettingsStore;
class SqlExecutor;

// Records a problem with a file in setting "file_issues", once per fingerprint and
// reason; nothing for an empty fingerprint.
QCoro::Task<> addFileIssue(const SettingsStore &settings, const SqlExecutor &executor, QString hash, QString name,
    QString path, QString reason);

} // namespace corvanta
