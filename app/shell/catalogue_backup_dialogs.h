#pragma once

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class CatalogueProgress;

// The screens the program registers for the catalogue export and import (see
// CatalogueBackupDialogs).
QCoro::Task<std::optional<QString>> showDatabaseBackupChooserDialog(QObject *uiContext);
QCoro::Task<bool> showRestoreDatabaseDialog(QObject *uiContext);
QCoro::Task<> showDatabaseBackupMessage(QObject *uiContext, QString title, QString text);
std::unique_ptr<CatalogueProgress> showCatalogueImportProgress(QObject *uiContext, QString title, QString text);

} // namespace corvanta
