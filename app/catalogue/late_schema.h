#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"

namespace corvanta {

// The tables the start-up adds when a catalogue lacks them, as CREATE statements (an
// imported catalogue is rebuilt with them).
QStringList lateTableStatements();
inline const QString kOrphanBackupOnlyColumn
    = QStringLiteral("ALTER TABLE volumes ADD COLUMN orphan_backup_only INTEGER NOT NULL DEFAULT 0");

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
