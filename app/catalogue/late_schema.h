#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"

namespace corvanta {

// The schema statements the start-up sequence runs at every start, each on its own
// because other start-up steps lie between them.
QCoro::Task<> createPendingDeletionsTable(const SqlExecutor &executor);
QCoro::Task<> createVanishedFileHashesTable(const SqlExecutor &executor);
QCoro::Task<> createTrashLogTable(const SqlExecutor &executor);
QCoro::Task<> createBackupOrphanLogTable(const SqlExecutor &executor);
// Adds volumes.orphan_backup_only when the table lacks it. Never fails: a real
// failure is logged and the start-up goes on.
QCoro::Task<> addOrphanBackupOnlyColumn(const SqlExecutor &executor, std::function<void(const QString &)> logLine = {});

} // namespace corvanta
