// The folder mirror: chosen folders copied to the backup disk with rsync.
#include "safety/folder_mirror.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <nlohmann/json.hpp>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "safety/backup_host.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "volumes/disk_anchor.h"
#include "volumes/media_kinds.h"

namespace corvanta {
namespace {

constexpr qint64 kDayMs = 86'400'000;
// How long the phone must have been inactive before runFolderMirror starts copying.
constexpr qint64 kPhoneQuietMs = 15'000;

// Absent, empty and invalid text all give nullopt. A valid JSON value of the wrong type still
// comes back, so callers check the type.
std::optional<nlohmann::json> parsed(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    const QByteArray bytes = value->toUtf8();
    nlohmann::json json = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

// All or nothing: ["a", 1] gives nullopt, not a list with "a". An empty array gives an empty list.
std::optional<QStringList> textList(const nlohmann::json &json)
{
    if (!json.is_array())
        return std::nullopt;
    QStringList list;
    for (const auto &item : json) {
        if (!item.is_string())
            return std::nullopt;
        list << QString::fromStdString(item.get<std::string>());
    }
    return list;
}

// Empty segments are skipped, so "/home/u/Docs/" gives "Docs" and "/" gives an empty string.
QString lastSegment(const QString &folder)
{
    const QStringList segments = folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.last();
}

// Compares whole segments: "a/../b" matches, "a..b" does not.
bool hasDotSegment(const QString &path, bool singleDotToo)
{
    const QStringList segments = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return std::any_of(segments.begin(), segments.end(), [singleDotToo](const QString &segment) {
        return segment == QLatin1String("..") || (singleDotToo && segment == QLatin1String("."));
    });
}

} // namespace

// rsync matches patterns case-sensitively, so each one is added as listed, in upper case and in
// lower case, without repeats: extension "abc" gives "*.abc" and "*.ABC". With `raw` set, media
// files are not excluded, only names starting with "~$" or ".~".
QStringList mirrorExcludePatterns(bool raw)
{
    QStringList base;
    if (!raw) {
        for (const QString &extension : mediaExtensionsInOrder())
            base << QStringLiteral("*.") + extension;
    }
    base << QStringLiteral("~$*") << QStringLiteral(".~*");
    QStringList patterns;
    for (const QString &pattern : base) {
        for (const QString &form : {pattern, pattern.toUpper(), pattern.toLower()}) {
            if (!patterns.contains(form))
                patterns << form;
        }
    }
    return patterns;
}

// Looks at the text only, so "/data/./x" is refused even if it exists; runFolderMirror tests for
// the folder itself.
bool isMirrorableSource(const QString &folder)
{
    return folder.startsWith(QLatin1Char('/')) && !hasDotSegment(folder, true);
}

// With backupDir "/mnt/disk", the folder "/home/u/Docs" goes to "/mnt/disk/Docs", or to
// "/mnt/disk/Work/Docs" with the override "Work/Docs". An override with a ".." segment could climb
// out of backupDir, so it is logged and the folder's own name is used.
QString mirrorDestination(const QString &backupDir, const QString &folder, const QString &override)
{
    const QString base = backupDir.endsWith(QLatin1Char('\\')) ? backupDir.chopped(1) : backupDir;
    QString name = lastSegment(folder);
    if (!override.isEmpty()) {
        if (hasDotSegment(override, false))
            log(QStringLiteral("[Mirror] destinazione non valida, uso il nome della cartella: %1").arg(override));
        else
            name = override;
    }
    return base + QLatin1Char('/') + name;
}

// Changes the value in memory only; saveMirrorFolders writes it. The lambda borrows the argument,
// so it has to run before this call returns.
void SafetyPart::setMirrorFolders(const QStringList &folders)
{
    applyChange(host, [this, &folders] { m_mirrorFolders = folders; });
}

void SafetyPart::setMirrorRawFolders(const QSet<QString> &folders)
{
    applyChange(host, [this, &folders] { m_mirrorRawFolders = folders; });
}

void SafetyPart::setMirrorDestOverrides(const QHash<QString, QString> &overrides)
{
    applyChange(host, [this, &overrides] { m_mirrorDestOverrides = overrides; });
}

// Zero or less turns off the interval check in runFolderMirror.
void SafetyPart::setMirrorMinIntervalDays(int days)
{
    applyChange(host, [this, days] { m_mirrorMinIntervalDays = days; });
}

QCoro::Task<> SafetyPart::saveMirrorFolders()
{
    BackupHost &backup = backupHost();
    // Written in list order, which is also the order runFolderMirror copies in.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const QString &folder : m_mirrorFolders)
        list.push_back(folder.toStdString());
    SettingsStore *settings = backup.settings();
    if (!settings)
        co_return;
    QCoro::Task<> saving = settings->setLocalSetting(
        backup.catalogue(), settingsKey::mirrorFoldersJson, QString::fromStdString(list.dump()));
    co_await std::move(saving);
}

QCoro::Task<> SafetyPart::saveMirrorRawFolders()
{
    BackupHost &backup = backupHost();
    SettingsStore *settings = backup.settings();
    if (!settings)
        co_return;
    // A set: sorted, so the same set is always written the same way.
    QStringList folders = m_mirrorRawFolders.values();
    folders.sort();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const QString &folder : folders)
        list.push_back(folder.toStdString());
    QCoro::Task<> saving = settings->setLocalSetting(
        backup.catalogue(), settingsKey::mirrorRawFoldersJson, QString::fromStdString(list.dump()));
    co_await std::move(saving);
}

QCoro::Task<> SafetyPart::saveMirrorDestOverrides()
{
    BackupHost &backup = backupHost();
    SettingsStore *settings = backup.settings();
    if (!settings)
        co_return;
    // QHash has no stable order; sorted keys in an ordered object give the same text for the same
    // overrides.
    QStringList folders = m_mirrorDestOverrides.keys();
    folders.sort();
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const QString &folder : folders)
        object[folder.toStdString()] = m_mirrorDestOverrides.value(folder).toStdString();
    QCoro::Task<> saving = settings->setLocalSetting(
        backup.catalogue(), settingsKey::mirrorDestOverrideJson, QString::fromStdString(object.dump()));
    co_await std::move(saving);
}

// Each setting is restored on its own: an absent or malformed value leaves the current one in
// place and does not stop the others.
QCoro::Task<> SafetyPart::loadMirrorSettings()
{
    BackupHost &backup = backupHost();
    SettingsStore *settings = backup.settings();
    if (!settings)
        co_return;
    const SqlExecutor &catalogue = backup.catalogue();

    QCoro::Task<std::optional<qint64>> readingDays
        = settings->getLocalIntSetting(catalogue, settingsKey::mirrorMinIntervalDays);
    const std::optional<qint64> days = co_await std::move(readingDays);
    if (days)
        setMirrorMinIntervalDays(int(*days));

    QCoro::Task<std::optional<QString>> readingRaw
        = settings->getLocalSetting(catalogue, settingsKey::mirrorRawFoldersJson);
    const std::optional<QString> raw = co_await std::move(readingRaw);
    if (const auto json = parsed(raw)) {
        if (const auto list = textList(*json))
            setMirrorRawFolders(QSet<QString>(list->begin(), list->end()));
    }

    QCoro::Task<std::optional<QString>> readingOverrides
        = settings->getLocalSetting(catalogue, settingsKey::mirrorDestOverrideJson);
    const std::optional<QString> overridesText = co_await std::move(readingOverrides);
    if (const auto json = parsed(overridesText); json && json->is_object()) {
        QHash<QString, QString> overrides;
        // One value that is not a string rejects the whole object, so a part-filled map is never
        // set.
        bool texts = true;
        for (auto it = json->begin(); it != json->end(); ++it) {
            if (!it.value().is_string()) {
                texts = false;
                break;
            }
            overrides.insert(QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>()));
        }
        if (texts)
            setMirrorDestOverrides(overrides);
    }

    QCoro::Task<std::optional<QString>> readingFolders
        = settings->getLocalSetting(catalogue, settingsKey::mirrorFoldersJson);
    const std::optional<QString> stored = co_await std::move(readingFolders);
    // Any stored text counts as a choice already made, even "[]" or text that does not parse. A
    // user who emptied the list therefore does not get Documents back.
    if (stored && !stored->isEmpty()) {
        if (const auto json = parsed(stored)) {
            if (const auto list = textList(*json)) {
                setMirrorFolders(*list);
            }
        }
        co_return;
    }
    const QString home = backup.homeEnvironment();
    if (home.isEmpty())
        co_return;
    const QString documents = home + QStringLiteral("/Documents");
    if (!QFileInfo(documents).isDir())
        co_return;
    // Saved at once, so the next load finds a stored list and returns above. If Documents is no
    // folder, nothing is saved and the default is tried again next time.
    setMirrorFolders({documents});
    QCoro::Task<> saving = saveMirrorFolders();
    co_await std::move(saving);
    log(QStringLiteral("[Mirror] default: Documents aggiunto automaticamente (%1)").arg(documents));
}

// Copies the mirror folders one after another, each with its own rsync process, once the minimum
// interval has passed and the phone is quiet. A folder that fails is logged and the next one
// follows; a lost backup disk ends the round.
QCoro::Task<> SafetyPart::runFolderMirror(QString backupDir)
{
    BackupHost &backup = backupHost();
    if (m_mirrorFolders.isEmpty())
        co_return;
    SettingsStore *settings = backup.settings();
    if (m_mirrorMinIntervalDays > 0 && settings) {
        QCoro::Task<std::optional<qint64>> reading
            = settings->getLocalIntSetting(backup.catalogue(), settingsKey::mirrorLastRunAt);
        // No stored time counts as 0, the epoch, so a first run passes the interval check.
        const qint64 lastRun = (co_await std::move(reading)).value_or(0);
        const qint64 elapsed = clock().epochMs() - lastRun;
        // With a minimum of 2 days the limit is 172,800,000 ms; a round that ended 36 hours ago
        // gives 129,600,000 and is skipped.
        if (elapsed < qint64(m_mirrorMinIntervalDays) * kDayMs) {
            log(QStringLiteral("[Mirror] skip: ultimo giro %1h fa, minimo %2 giorni")
                    .arg(QString::number(double(elapsed) / 3'600'000.0, 'f', 1))
                    .arg(m_mirrorMinIntervalDays));
            co_return;
        }
    }
    // Checks every 2 seconds, with no upper limit on the wait; no recorded activity counts as
    // quiet. Activity 14 seconds ago means one sleep, then about 16 seconds have passed and the
    // loop ends. Monotonic time keeps changes of the wall clock out of this.
    for (;;) {
        const std::optional<qint64> at = backup.lastPhoneActivityAt();
        if (!at || clock().monotonicMs() - *at >= kPhoneQuietMs)
            break;
        co_await sleepFor(2000);
    }

    // The backup disk as it is now: a folder is mirrored only while it is still there,
    // and never into the computer's own disk under an empty mount folder.
    const std::optional<DiskAnchor> anchor = DiskAnchor::pin(anchorRootFor(backupDir));
    // A failed pin counts as disconnected, so the loop stops before it would dereference the empty
    // optional.
    bool disconnected = !anchor;
    // A copy, because setMirrorFolders may replace the member while this coroutine is suspended in
    // the loop.
    const QStringList folders = m_mirrorFolders;
    for (const QString &folder : folders) {
        if (disconnected || !anchor->holds()) {
            disconnected = true;
            log(QStringLiteral("[Mirror] disco di backup scollegato, mirror interrotto: %1").arg(backupDir));
            break;
        }
        // Settings can be imported: a relative source would reach rsync as an option or a host.
        if (!isMirrorableSource(folder) || !QFileInfo(folder).isDir()) {
            log(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: %1").arg(folder));
            continue;
        }
        const QString name = lastSegment(folder);
        const QString destination = mirrorDestination(backupDir, folder, m_mirrorDestOverrides.value(folder));
        try {
            // The whole path is made first, since an override can have several segments and rsync
            // by default creates only the last one. The throw goes to the catch below, which ends
            // this folder only.
            if (const std::error_code error = anchor->makeFolders(destination))
                throw std::runtime_error(
                    ("cannot create " + destination + ": " + QString::fromStdString(error.message())).toStdString());
            log(QStringLiteral("[Mirror] Inizio backup cartella \"%1\" (%2 → %3)").arg(name, folder, destination));
            applyChange(host, [this, &name] { m_mirrorCurrentFolder = name; });

            // Recursive, keeping modification times, quiet. --update skips files that are newer at
            // the destination, which depends on those times being kept. Without --delete, files
            // removed from the source stay on the backup; without -l, symbolic links are not
            // copied.
            QStringList arguments{QStringLiteral("-rtq"), QStringLiteral("--update")};
            for (const QString &pattern : mirrorExcludePatterns(m_mirrorRawFolders.contains(folder)))
                arguments << QStringLiteral("--exclude=") + pattern;
            // The slash after the source makes rsync copy the folder's contents; without it "Docs"
            // would land in "Docs/Docs".
            arguments << folder + QLatin1Char('/') << destination + QLatin1Char('/');

            QProcess process;
            process.setProgram(QStringLiteral("rsync"));
            process.setArguments(arguments);
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(QIODevice::ReadOnly);
            const bool started = co_await qCoro(process).waitForStarted();
            if (!started)
                throw std::runtime_error(process.errorString().toStdString());
            // A short run may already be over here; its finished signal would not come again and
            // the wait would never end.
            if (process.state() != QProcess::NotRunning)
                co_await qCoro(&process, &QProcess::finished);
            // The exit code means nothing after a crash, so -1 sends that case to the error
            // branch.
            const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            // Tested before the exit code: with the disk gone, even 0 does not show that the files
            // reached it. Code 24 below counts as success because rsync uses it for source files
            // that vanished during the run, which is normal in a folder in use.
            if (!anchor->holds()) {
                disconnected = true;
                log(QStringLiteral("[Mirror] disco di backup scollegato durante \"%1\" (rsync %2)").arg(name).arg(code));
            } else if (code == 0 || code == 24)
                log(QStringLiteral("[Mirror] OK \"%1\" (rsync %2)").arg(name).arg(code));
            else
                log(QStringLiteral("[Mirror] ERRORE \"%1\" (rsync %2): %3")
                        .arg(name)
                        .arg(code)
                        .arg(QString::fromUtf8(process.readAllStandardError()).trimmed()));
            log(QStringLiteral("[Mirror] Fine backup cartella \"%1\"").arg(name));
        } catch (const std::exception &error) {
            log(QStringLiteral("[Mirror] eccezione copiando \"%1\": %2").arg(folder, QString::fromUtf8(error.what())));
            log(QStringLiteral("[Mirror] Fine backup cartella \"%1\" (eccezione)").arg(name));
        }
    }
    // Folders that failed or were skipped do not hold this back; a lost disk does, so the old time
    // stays and the next call can try again sooner. The interval counts from the end of the round.
    if (settings && !disconnected) {
        QCoro::Task<> storing
            = settings->setLocalIntSetting(backup.catalogue(), settingsKey::mirrorLastRunAt, clock().epochMs());
        co_await std::move(storing);
    }
    // The loop sets the current folder but does not clear it, so both its normal end and the break
    // rely on this reset.
    applyChange(host, [this] { m_mirrorCurrentFolder.reset(); });
}

} // namespace corvanta
