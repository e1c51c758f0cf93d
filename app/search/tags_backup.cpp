/*
 * Exports tags and descriptions, keyed by file hash, into a password-protected zip and merges such
 * a zip back into the catalogue. Both public entry points run their work as a chain of coroutines
 * over a shared host; the inner steps signal failure by throwing, and the entry point turns the
 * exception into log lines and one message. An import reads and parses the whole archive first,
 * then stores tags, then descriptions, then refreshes the pins. The dialogs and the entry cap are
 * process-wide state, and dialogs must be set before a message or chooser can appear.
 */
#include "search/tags_backup.h"

#include <QBuffer>
#include <QDir>
#include <QSaveFile>

#include <stdexcept>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "catalogue/text_bounds.h"
#include "core/log_service.h"
#include "core/zip_archive.h"
#include "platform/clock.h"
#include "platform/desktop_services.h"
#include "search/tags_json.h"
#include "search/zip_password.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// Upper bound for one transaction: 1200 elements go out as requests of 500, 500 and 200.
constexpr qsizetype kStatementsPerRequest = 500;

TagsBackupDialogs &dialogs()
{
    static TagsBackupDialogs instance;
    return instance;
}

// Empty means that importSteps falls back to kTagsEntryCap.
std::optional<qint64> &entryCapOverride()
{
    static std::optional<qint64> cap;
    return cap;
}

// Title and text are taken by value so that they live in the coroutine frame while the caller's
// temporaries go away. With no message dialog set, this finishes without showing anything.
QCoro::Task<> showMessage(const TagsBackupHost &host, QString title, QString text)
{
    if (!dialogs().message)
        co_return;
    // The copy keeps the callable and its captures alive while its task is suspended, even if
    // setTagsBackupDialogs replaces the shared set meanwhile.
    auto show = dialogs().message;
    QCoro::Task<> shown = show(host.uiContext(), std::move(title), std::move(text));
    co_await std::move(shown);
}

std::runtime_error failure(const QString &message)
{
    return std::runtime_error(message.toStdString());
}

// Call it only inside a catch handler; elsewhere std::current_exception() is null.
QString describeCurrent()
{
    return describeException(std::current_exception());
}

// Keeps the row order, and a NULL text becomes an empty string. The rows need a "hash" column
// besides the named text column.
std::vector<TagsJsonPair> pairsOf(const std::vector<ResultRow> &rows, QStringView textColumn)
{
    std::vector<TagsJsonPair> pairs;
    pairs.reserve(rows.size());
    for (const ResultRow &row : rows)
        pairs.push_back(TagsJsonPair{
            readColumn<QString>(row, u"hash"), readOptionalColumn<QString>(row, textColumn).value_or(QString())});
    return pairs;
}

// Steps 1 to 9 of the export; throws on any failure.
QCoro::Task<> exportSteps(std::shared_ptr<TagsBackupHost> host)
{
    // The host is held by a by-value shared_ptr, so it outlives every suspension below. The home
    // may still vanish meanwhile, hence the homeExists() checks after awaits.
    const SqlExecutor &db = host->catalogue();
    // One row per tag: a file with three tags gives three pairs with the same hash.
    auto tagSelect = customSelect(db,
        QStringLiteral("SELECT files.hash AS hash, tags.tag AS tag FROM tags "
                       "JOIN files ON files.id = tags.file_id ORDER BY files.id, tags.tag"));
    const std::vector<ResultRow> tagRows = co_await selectRows(std::move(tagSelect));
    auto descriptionSelect = customSelect(
        db, QStringLiteral("SELECT hash, description FROM files WHERE description IS NOT NULL AND description != ''"));
    const std::vector<ResultRow> descriptionRows = co_await selectRows(std::move(descriptionSelect));
    if (!host->homeExists())
        co_return;

    const AppLocalizations &t = currentTexts();
    // Only when both lists are empty is there nothing to do; tags without descriptions, or the
    // reverse, are still exported.
    if (tagRows.empty() && descriptionRows.empty()) {
        QCoro::Task<> nothing = showMessage(*host, t.nothingToExportText(), t.noTagsOrTitlesText());
        co_await std::move(nothing);
        co_return;
    }
    QCoro::Task<std::optional<QString>> asking = askZipPassword(host->uiContext(), true);
    const std::optional<QString> password = co_await std::move(asking);
    if (!password)
        co_return;

    const std::vector<TagsJsonPair> tags = pairsOf(tagRows, u"tag");
    const std::vector<TagsJsonPair> descriptions = pairsOf(descriptionRows, u"description");
    const QByteArray document = writeTagsJson(clock().localNow(), tags, descriptions);

    QCoro::Task<QString> supportDir = appSupportDir();
    const QString folder = co_await std::move(supportDir);
    // The name has minute precision, so two exports at 14:07 on one day share a name ending in
    // "_1407.zip".
    const QString name
        = QStringLiteral("corvanta_backup_%1.zip").arg(clock().localNow().toString(QStringLiteral("yyyyMMdd_HHmm")));
    const QString path = QDir(folder).filePath(name);
    // Replaces an earlier archive of the same minute only once the new one is whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw failure(file.errorString());
    // If this throws, the uncommitted QSaveFile discards its temporary data and leaves an existing
    // archive untouched.
    writeZipEntry(file, QString::fromLatin1(kTagsEntryName), document, *password);
    if (!file.commit())
        throw failure(file.errorString());

    // The archive is already in place here; a vanished home only suppresses the closing message.
    if (!host->homeExists())
        co_return;
    const QString text = t.exportedTagsAndTitlesText(qint64(tags.size()), qint64(descriptions.size()))
        + QStringLiteral("\n\nFile ZIP salvato in:\n") + path
        + QStringLiteral("\n\nApribile con 7-Zip/WinZip usando la password scelta.");
    QCoro::Task<> done = showMessage(*host, t.exportCompletedText(), text);
    co_await std::move(done);
}

// The entry read, checked and parsed off the event loop; failures come back as text.
TagsJsonContent readArchive(const QString &path, const QString &password, qint64 cap)
{
    TagsJsonContent out;
    // Every exception is turned into text here, so importSteps has a single error field to test
    // after the await.
    try {
        QBuffer entry;
        entry.open(QIODevice::WriteOnly);
        // A false result is reported as a missing entry; failures that throw take the catch path
        // below.
        if (!readZipEntry(path, QString::fromLatin1(kTagsEntryName), password, entry, cap)) {
            out.error = QStringLiteral("File backup non valido (corvanta_tags.json non trovato)");
            return out;
        }
        return readTagsJson(entry.buffer());
    } catch (...) {
        out.error = describeCurrent();
        return out;
    }
}

// Stores the list in requests of a bounded number of statements; answers how many
// elements counted.
QCoro::Task<qint64> storeElements(const SqlExecutor &db, const std::vector<TagsJsonPair> &items, bool tags)
{
    qint64 counted = 0;
    // Texts longer than the catalogue keeps are refused, each element on its own.
    const qint64 bound = tags ? kMaxTagBytes : kMaxDescriptionBytes;
    // Counted only for the log line; the job repeats the length test to skip these elements.
    qint64 refused = 0;
    for (const TagsJsonPair &pair : items)
        refused += withinBytes(pair.text, bound) ? 0 : 1;
    if (refused > 0)
        log(QStringLiteral("[TAGS] %1 %2 oltre %3 byte rifiutati")
                .arg(refused)
                .arg(tags ? QStringLiteral("tag") : QStringLiteral("descrizioni"))
                .arg(bound));
    for (size_t start = 0; start < items.size(); start += kStatementsPerRequest) {
        const size_t end = std::min(items.size(), start + size_t(kStatementsPerRequest));
        // The job owns its slice, so it doesn't refer back to the caller's list.
        std::vector<TagsJsonPair> chunk(items.begin() + qsizetype(start), items.begin() + qsizetype(end));
        std::function<qint64(SqliteConnection &)> job = [chunk = std::move(chunk), tags, bound](SqliteConnection &c) {
            qint64 n = 0;
            // Matching goes by hash: a tag is added to every file with that hash, and an unknown
            // hash changes no row. Tags are merged with those present, while a description
            // overwrites the stored one.
            auto statement = c.prepare(tags ? QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) "
                                                             "SELECT id, ? FROM files WHERE hash = ?")
                                            : QStringLiteral("UPDATE files SET description = ? WHERE hash = ?"));
            for (const TagsJsonPair &pair : chunk) {
                // An empty description is skipped, so it can't blank an existing one.
                if ((!tags && pair.text.isEmpty()) || !withinBytes(pair.text, bound))
                    continue;
                statement->run(sqlArgs(pair.text, pair.hash));
                // Counts statements run, not rows changed: a tag the file already has, or an
                // unknown hash, still adds one.
                ++n;
            }
            return n;
        };
        QCoro::Task<qint64> request = runBulkTransaction<qint64>(db, std::move(job));
        counted += co_await std::move(request);
    }
    co_return counted;
}

QCoro::Task<> storeList(const SqlExecutor &db, const TagsJsonList &list, const char *name, bool tags, qint64 &counted)
{
    // Checked before anything is stored, so a value of the wrong type leaves this list's table
    // untouched.
    if (!list.isList)
        throw failure(QStringLiteral("\"%1\" non è una lista").arg(QString::fromLatin1(name)));
    QCoro::Task<qint64> stored = storeElements(db, list.items, tags);
    counted = co_await std::move(stored);
    // The elements before a bad one stay stored, as a row-by-row import leaves them.
    if (list.error)
        throw failure(*list.error);
}

// Steps 3 to 10 of the import; throws on any failure.
QCoro::Task<> importSteps(std::shared_ptr<TagsBackupHost> host, QString path, QString password)
{
    const qint64 cap = entryCapOverride().value_or(kTagsEntryCap);
    // QtConcurrent::run copies its arguments, so the worker doesn't depend on this frame's
    // strings.
    QFuture<TagsJsonContent> reading = QtConcurrent::run(readArchive, path, password, cap);
    const TagsJsonContent content = co_await reading;
    if (content.error)
        throw failure(*content.error);

    const SqlExecutor &db = host->catalogue();
    qint64 tagCount = 0;
    qint64 descriptionCount = 0;
    // A failure in the tags throws before any description is written.
    QCoro::Task<> storingTags = storeList(db, content.tags, "tags", true, tagCount);
    co_await std::move(storingTags);
    QCoro::Task<> storingDescriptions = storeList(db, content.descriptions, "descriptions", false, descriptionCount);
    co_await std::move(storingDescriptions);
    QCoro::Task<> refreshing = host->refreshPins();
    co_await std::move(refreshing);
    if (!host->homeExists())
        co_return;
    const AppLocalizations &t = currentTexts();
    QCoro::Task<> done
        = showMessage(*host, t.importCompletedText(), t.importedTagsAndTitlesText(tagCount, descriptionCount));
    co_await std::move(done);
}

} // namespace

void setTagsBackupDialogs(TagsBackupDialogs tagsDialogs)
{
    dialogs() = std::move(tagsDialogs);
}

namespace tagsBackupTesting {
void setEntryCap(std::optional<qint64> bytes)
{
    entryCapOverride() = bytes;
}
} // namespace tagsBackupTesting

QCoro::Task<std::optional<QString>> showTagsBackupChooser(std::shared_ptr<TagsBackupHost> host)
{
    // Without a chooser the answer is std::nullopt and no dialog opens.
    if (!dialogs().chooser)
        co_return std::nullopt;
    auto show = dialogs().chooser;
    QCoro::Task<std::optional<QString>> shown = show(host->uiContext());
    const std::optional<QString> answer = co_await std::move(shown);
    co_return answer;
}

QCoro::Task<> exportTagsAndDescriptions(std::shared_ptr<TagsBackupHost> host)
{
    // The text is carried out of the handler because co_await isn't allowed inside a catch block;
    // the message is shown after it.
    std::optional<QString> error;
    try {
        QCoro::Task<> steps = exportSteps(host);
        co_await std::move(steps);
    } catch (...) {
        error = describeCurrent();
        log(QStringLiteral("_exportTagsAndDescriptions error: %1").arg(*error));
        log(currentStackTrace());
    }
    if (error && host->homeExists()) {
        QCoro::Task<> shown = showMessage(*host, currentTexts().exportErrorText(), *error);
        co_await std::move(shown);
    }
}

QCoro::Task<> importTagsAndDescriptions(std::shared_ptr<TagsBackupHost> host)
{
    // A missing chooser, file or password ends the import silently, before the archive is opened
    // or the catalogue changed.
    FolderChooser *chooser = host->folderChooser();
    if (!chooser)
        co_return;
    const AppLocalizations &t = currentTexts();
    const QStringList filters{QStringLiteral("Backup Corvanta (*.zip *.corvanta)")};
    QCoro::Task<std::optional<QString>> choosing = chooser->chooseFile(t.importTagsAndTitlesText(), QString(), filters);
    const std::optional<QString> path = co_await std::move(choosing);
    if (!path)
        co_return;
    QCoro::Task<std::optional<QString>> asking = askZipPassword(host->uiContext(), false);
    const std::optional<QString> password = co_await std::move(asking);
    if (!password)
        co_return;

    std::optional<QString> error;
    try {
        QCoro::Task<> steps = importSteps(host, *path, *password);
        co_await std::move(steps);
    } catch (...) {
        error = describeCurrent();
        log(QStringLiteral("_importTagsAndDescriptions error: %1").arg(*error));
        log(currentStackTrace());
    }
    if (error && host->homeExists()) {
        const AppLocalizations &texts = currentTexts();
        QCoro::Task<> shown = showMessage(*host, texts.importErrorText(), texts.wrongPasswordOrCorruptedText(*error));
        co_await std::move(shown);
    }
}

} // namespace corvanta
