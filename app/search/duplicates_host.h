#pragma once

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"
#include "core/path_service.h"
#include "search/duplicate_records.h"

class QObject;

namespace corvanta {

class CatalogueDatabase;

// What the duplicate finder needs of the program around it; the shell implements it.
class DuplicatesHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    // The catalogue file once opened; the close-shot search opens it on its own.
    virtual std::optional<QString> catalogueFilePath() const = 0;
    virtual QObject *uiContext() const = 0;
    virtual QCoro::Task<> prepareForSearchAction() = 0;
    virtual void onDialogClosed() = 0;
    virtual bool mapInitialized() const = 0;
    virtual void runMapScript(const QString &script) = 0;
    virtual QCoro::Task<> refreshPinsFromDb() = 0;
    virtual VolumeRootMap volumeRoots() const = 0;
    virtual QString resolveCopyPath(const QString &path, const std::optional<QString> &scanFrom,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId) const = 0;
    // A plain-text notice at the foot of the window.
    virtual void showDuplicatesNotice(const QString &text, qint64 durationMs) = 0;
    // The Trash and the thumbnail maker, as the removal uses them.
    virtual DuplicateServices duplicateServices() = 0;
};

} // namespace corvanta
