#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

class HomeController;

// One start-up repair step of the catalogue.
struct MigrationStep {
    QString name;
    std::function<QCoro::Task<>()> run;
};

// What the start-up scan and the volume-list reload read of a volume row.
struct StartupVolume {
    qint64 id = 0;
    QString label;
    std::optional<QString> scanFrom;
    bool ignored = false;
    bool isBackup = false;
    std::optional<QString> backupPath;
};

// The statements of the late schema, run at every start with other steps between.
enum class LateStatement {
    PendingDeletions,
    VanishedFileHashes,
    TrashLog,
    BackupOrphanLog,
    OrphanBackupOnly,
    CopyDigests
};

// The catalogue as the start-up and the periodic work use it, over the
// controller's `catalogueDatabase` and `settingsStore` (tests give a fake).
class StartupCatalogue {
    Q_DISABLE_COPY_MOVE(StartupCatalogue)
public:
    explicit StartupCatalogue(HomeController &home);
    virtual ~StartupCatalogue();

    // Creates the database and the settings store and opens the file; throws with
    // the reason when it cannot be opened.
    virtual QCoro::Task<> open();
    virtual bool isOpen() const;
    // The catalogue file's full path once the opening has named it, else empty.
    virtual QString filePath() const;
    // The opening's error says the catalogue or its folder cannot be written.
    virtual bool isUnwritable(std::exception_ptr failure) const;
    virtual QCoro::Task<> runLateStatement(LateStatement statement);
    // The integer in column "cnt" of the first row (0 without a row).
    virtual QCoro::Task<qint64> count(const QString &sql);
    virtual QCoro::Task<QList<StartupVolume>> allVolumes();
    virtual QCoro::Task<std::optional<QString>> getLocalSetting(const QString &key);
    virtual QCoro::Task<> setLocalSetting(const QString &key, const QString &value);
    virtual QCoro::Task<> deleteLocalSetting(const QString &key);
    virtual QCoro::Task<> restoreUiLocale();
    // Steps 1 to 8; the drive-letter step; the chain that follows it.
    virtual QList<MigrationStep> firstMigrationGroup();
    virtual MigrationStep stripDriveLetters();
    virtual QList<MigrationStep> migrationChain();
    // Closes the database and stops its worker thread.
    virtual QCoro::Task<> close();

protected:
    HomeController &home;
};

} // namespace corvanta
