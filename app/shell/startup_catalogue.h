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

// What the start-up scan reads of a volume row.
struct StartupVolume {
    qint64 id = 0;
    QString label;
    std::optional<QString> scanFrom;
    bool ignored = false;
    bool isBackup = false;
    std::optional<QString> backupPath;
};

// The catalogue as the start-up and the periodic work use it: creation, the
// late schema, settings of device "local", counts, volumes and the migrations.
class StartupCatalogue {
    Q_DISABLE_COPY_MOVE(StartupCatalogue)
public:
    explicit StartupCatalogue(HomeController &home);
    virtual ~StartupCatalogue();

    // Creates the database and the settings store and checks that the file opens;
    // throws with the reason when it cannot.
    virtual QCoro::Task<> open();
    virtual bool isOpen() const;
    virtual QCoro::Task<> executeSql(const QString &sql);
    // The integer in column "cnt" of the first row (0 without a row).
    virtual QCoro::Task<qint64> count(const QString &sql);
    virtual QCoro::Task<QList<StartupVolume>> allVolumes();
    virtual QCoro::Task<std::optional<QString>> getLocalSetting(const QString &key);
    virtual QCoro::Task<> setLocalSetting(const QString &key, const QString &value);
    virtual QCoro::Task<> deleteLocalSetting(const QString &key);
    virtual QCoro::Task<> restoreUiLocale();
    virtual QList<MigrationStep> firstMigrationGroup();
    virtual MigrationStep stripDriveLetters();
    virtual QList<MigrationStep> migrationChain();
    // Closes the database and stops its worker.
    virtual QCoro::Task<> close();

    // The late schema statements of every start.
    static QStringList lateTableStatements();
    static QString backupOrphanLogStatement();
    static QString orphanBackupOnlyStatement();

protected:
    HomeController &home;
};

} // namespace corvanta
