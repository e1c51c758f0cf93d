#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "safety/file_issues.h"

namespace corvanta {

// addFileIssue for several issues in one update of the setting, in their order, each
// once per fingerprint and reason; `ts` is filled in where empty. Every update is a
// commit: a check that finds hundreds records them in a few.
QCoro::Task<> addFileIssues(const SettingsStore &settings, const SqlExecutor &executor, QList<FileIssue> issues);
// The current local time in the stored form.
QString fileIssueTimestamp();

} // namespace corvanta
