/*
 * Builds the rows of a location browser: scannable volumes and device sources at the root, then
 * the folders and files of one level inside the chosen one. loadLocationBrowser reads the path
 * from the controller, lets loadBrowserLevel pick a loader and hands the rows back with the
 * generation it began with. The loaders cut folders out of the copies' stored paths and add up
 * rows, size, newest date and safety class as they go. Volume levels do this on the catalogue's
 * worker, device levels in the coroutine itself. Sorting and display texts work on entries already
 * loaded.
 */
#include "shell/location_browser.h"

#include <QHash>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/row_records.h"
#include "catalogue/sqlite_connection.h"
#include "catalogue/typed_queries.h"
#include "core/format_bytes.h"
#include "platform/clock.h"
#include "safety/safety_rule.h"
#include "shell/home_controller.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

constexpr qint64 kDayMs = 86'400'000;

// Files whose only copies with a path lie on this volume.
const QString &onlyHereCountStatement()
{
    // A file with two copies on the volume counts once, through DISTINCT. Copies without a volume
    // are not looked at, so a file that also lies on a device still counts. The conditions match
    // those of onlyHereFilesStatement; change both together, or the count and the list part ways.
    static const QString text
        = QStringLiteral("SELECT COUNT(DISTINCT fc.file_id) AS c\n"
                         "           FROM copies fc\n"
                         "           WHERE fc.volume_id = ? AND fc.path IS NOT NULL AND fc.path != ''\n"
                         "             AND NOT EXISTS (\n"
                         "               SELECT 1 FROM copies fc2 WHERE fc2.file_id = fc.file_id\n"
                         "                 AND fc2.volume_id IS NOT NULL AND fc2.volume_id != fc.volume_id\n"
                         "                 AND fc2.path IS NOT NULL AND fc2.path != '')");
    return text;
}

// Counts copy rows, not distinct files, so a file with two copies on the volume adds 2 to the
// count and its size twice. With no copies the aggregates still give one row: count 0, size 0 and
// a NULL date.
const QString &volumeTotalsStatement()
{
    static const QString text
        = QStringLiteral("SELECT COUNT(*) as c, COALESCE(SUM(mf.size),0) as s, MAX(mf.created_at) as d FROM copies fc "
                         "JOIN files mf ON mf.id=fc.file_id WHERE fc.volume_id=?");
    return text;
}

// One row for each device id with copies that have a path but no volume, pc_local left out. The
// name comes from the settings and is NULL when none is stored; SQLite sorts those first.
const QString &deviceSourcesStatement()
{
    static const QString text
        = QStringLiteral("SELECT fc.device_id AS d, COUNT(*) AS c, COALESCE(SUM(mf.size), 0) AS s,\n"
                         "             (SELECT st.value FROM settings st WHERE st.device_id = fc.device_id AND st.key "
                         "= 'device_name') AS name\n"
                         "           FROM copies fc JOIN files mf ON mf.id = fc.file_id\n"
                         "           WHERE fc.volume_id IS NULL AND fc.device_id != 'pc_local'\n"
                         "             AND fc.path IS NOT NULL AND fc.path != ''\n"
                         "           GROUP BY fc.device_id ORDER BY name");
    return text;
}

const QString &onlyHereFilesStatement()
{
    // GROUP BY leaves one row per file even when the volume holds several copies of it; SQLite
    // then takes the path from one of those copies.
    static const QString text
        = QStringLiteral("SELECT fc.path, mf.hash, mf.name, mf.media_type, mf.created_at, mf.lat, mf.lng, mf.size\n"
                         "           FROM copies fc JOIN files mf ON mf.id = fc.file_id\n"
                         "           WHERE fc.volume_id = ? AND fc.path IS NOT NULL AND fc.path != ''\n"
                         "             AND NOT EXISTS (\n"
                         "               SELECT 1 FROM copies fc2 WHERE fc2.file_id = fc.file_id\n"
                         "                 AND fc2.volume_id IS NOT NULL AND fc2.volume_id != fc.volume_id\n"
                         "                 AND fc2.path IS NOT NULL AND fc2.path != ''\n"
                         "             )\n"
                         "           GROUP BY mf.id");
    return text;
}

// Opens a CASE that the caller must close: deviceLevelStatement goes on with THEN 1 ELSE 0 END and
// names the result is_safe.
QString copyRowsHead()
{
    return QStringLiteral("SELECT fc.path, mf.hash, mf.name, mf.media_type, mf.created_at, mf.lat, mf.lng, mf.size,")
        + locationCount() + QStringLiteral(",(CASE WHEN ") + safeFileCondition() + QLatin1Char('\n');
}

const QString &deviceLevelStatement()
{
    static const QString text = copyRowsHead()
        + QStringLiteral(" THEN 1 ELSE 0 END) as is_safe FROM copies fc JOIN files mf ON "
                         "mf.id=fc.file_id WHERE fc.volume_id IS NULL AND fc.device_id = ? AND fc.path != ''");
    return text;
}

// The columns of a copy row, looked up once per statement rather than once per value.
struct CopyColumns {
    // -1 means the statement has no such column; valueAt turns that into a null pointer, which the
    // readers treat like NULL. onlyHereFilesStatement, for example, selects neither copies nor
    // is_safe.
    int path = -1, hash = -1, name = -1, mediaType = -1, createdAt = -1, lat = -1, lng = -1, size = -1, copies = -1,
        isSafe = -1;

    explicit CopyColumns(const ResultRow &row)
    {
        const QStringList names = row.columnNames();
        const auto at = [&names](const char *column) { return int(names.indexOf(QLatin1String(column))); };
        path = at("path");
        hash = at("hash");
        name = at("name");
        mediaType = at("media_type");
        createdAt = at("created_at");
        lat = at("lat");
        lng = at("lng");
        size = at("size");
        copies = at("copies");
        isSafe = at("is_safe");
    }
};

const SqlValue *valueAt(const ResultRow &row, int index)
{
    return index < 0 ? nullptr : &row.values()[size_t(index)];
}

// For text that must be there: a NULL, or a column the statement lacks, throws and so ends the
// whole load, while a value of another type is taken in its display form.
QString requiredText(const SqlValue *v, const char *column)
{
    if (!v || v->isNull())
        throw CatalogueError(QStringLiteral("colonna %1 mancante").arg(QLatin1String(column)));
    return v->isText() ? v->text() : v->displayText();
}

std::optional<qint64> optionalInteger(const SqlValue *v)
{
    if (!v || v->isNull())
        return std::nullopt;
    if (v->isInteger())
        return v->integer();
    if (v->isReal())
        return qint64(v->real());
    bool ok = false;
    const qint64 n = v->isText() ? v->text().toLongLong(&ok) : 0;
    if (!ok)
        throw CatalogueError(QStringLiteral("valore non intero nel catalogo"));
    return n;
}

std::optional<double> optionalReal(const SqlValue *v)
{
    if (!v || v->isNull())
        return std::nullopt;
    if (v->isReal())
        return v->real();
    if (v->isInteger())
        return double(v->integer());
    bool ok = false;
    const double d = v->isText() ? v->text().toDouble(&ok) : 0.0;
    if (!ok)
        throw CatalogueError(QStringLiteral("valore non numerico nel catalogo"));
    return d;
}

QString requiredText(const ResultRow &row, int index, const char *column)
{
    return requiredText(valueAt(row, index), column);
}

std::optional<qint64> optionalInteger(const ResultRow &row, int index)
{
    return optionalInteger(valueAt(row, index));
}

// A file row from its values: everything but its path, copies and safety.
BrowserEntry fileEntry(const SqlValue *hash, const SqlValue *name, const SqlValue *mediaType,
    const SqlValue *createdAt, const SqlValue *lat, const SqlValue *lng, const SqlValue *size)
{
    BrowserEntry e;
    e.type = BrowserEntry::Kind::File;
    // Hash and name must be present or the load fails. The rest may be NULL: the kind falls back
    // to photo, the size to 0, and date and position stay unset.
    e.hash = requiredText(hash, "hash");
    e.name = requiredText(name, "name");
    e.mediaType = browserMediaKind(mediaType);
    e.createdAt = optionalInteger(createdAt);
    e.lat = optionalReal(lat);
    e.lng = optionalReal(lng);
    e.size = optionalInteger(size).value_or(0);
    return e;
}

BrowserEntry fileEntry(const ResultRow &row, const CopyColumns &c)
{
    return fileEntry(valueAt(row, c.hash), valueAt(row, c.name), valueAt(row, c.mediaType),
        valueAt(row, c.createdAt), valueAt(row, c.lat), valueAt(row, c.lng), valueAt(row, c.size));
}

// Running totals of one folder while the rows are read. A copy at any depth below the folder adds
// to them, so they cover its whole subtree.
struct Subfolder {
    QString name;
    qint64 rows = 0;
    qint64 size = 0;
    qint64 newest = 0;
    qint64 classes[3] = {0, 0, 0}; // red, blue, green
};

// The root of the browser: volumes in the order read, then device sources. Each scannable volume
// costs one more select for its totals, awaited before the next volume is looked at.
QCoro::Task<QList<BrowserEntry>> loadTopLevel(const CatalogueDatabase &catalogue)
{
    QList<BrowserEntry> out;
    QCoro::Task<std::vector<Volume>> all = selectFrom(catalogue, catalogue.volumes()).selectAllRows();
    const std::vector<Volume> volumes = co_await std::move(all);
    for (const Volume &v : volumes) {
        if (!isScannableVolume(v))
            continue;
        std::vector<SqlVariable> args;
        args.push_back(SqlVariable::withInt(v.id));
        const CustomSelect select = customSelect(catalogue, volumeTotalsStatement(), std::move(args));
        QCoro::Task<std::optional<ResultRow>> totalsTask = selectFirstOrNull(select);
        const std::optional<ResultRow> totals = co_await std::move(totalsTask);
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Volume;
        e.id = v.id;
        e.label = v.label;
        e.scanFrom = v.scanFrom;
        e.rootPath = v.rootPath;
        e.relPath = QString();
        e.total = totals ? readColumn<qint64>(*totals, u"c") : 0;
        e.size = totals ? readColumn<qint64>(*totals, u"s") : 0;
        // The date is NULL for a volume without copies; createdAt then has no value and sorting by
        // date falls back to lastScanned.
        if (totals)
            e.createdAt = readOptionalColumn<qint64>(*totals, u"d");
        e.lastScanned = v.lastScanned;
        e.isBackup = v.isBackup;
        out.append(std::move(e));
    }

    const CustomSelect sources = customSelect(catalogue, deviceSourcesStatement());
    QCoro::Task<std::vector<ResultRow>> sourcesTask = selectRows(sources);
    const std::vector<ResultRow> devices = co_await std::move(sourcesTask);
    for (const ResultRow &row : devices) {
        const QString owner = readColumn<QString>(row, u"d");
        const std::optional<QString> name = readOptionalColumn<QString>(row, u"name");
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Device;
        // A device source has no volume id; deviceId is what identifies it.
        e.id = -1;
        e.deviceId = owner;
        // The stored name wins, then the fixed label for this one id, then the raw id, so a source
        // is never left without a label.
        e.label = name ? *name : owner == QLatin1String("ICLOUD") ? QStringLiteral("iCloud Foto") : owner;
        e.relPath = QString();
        e.total = readColumn<qint64>(row, u"c");
        e.size = readColumn<qint64>(row, u"s");
        out.append(std::move(e));
    }
    co_return out;
}

// Gives one flat list for the whole volume, whatever folder the browser stands in: top.relPath is
// not read. The entry and the roots are taken by value, so they stay in the coroutine's frame
// while it waits; the catalogue is a reference and must outlive the task.
QCoro::Task<QList<BrowserEntry>> loadOnlyHere(const SqlExecutor &catalogue, LocationEntry top, VolumeRootMap roots)
{
    std::vector<SqlVariable> args;
    args.push_back(SqlVariable::withInt(top.id));
    const CustomSelect select = customSelect(catalogue, onlyHereFilesStatement(), std::move(args));
    QCoro::Task<std::vector<ResultRow>> task = selectRows(select);
    const std::vector<ResultRow> rows = co_await std::move(task);
    QList<BrowserEntry> out;
    if (rows.empty())
        co_return out;
    out.reserve(qsizetype(rows.size()));
    // Needs a row to take the column names from, hence the return on an empty result above.
    const CopyColumns columns(rows.front());
    const QString scan = top.scanFrom.value_or(QString());
    const QString root = top.rootPath.value_or(QString());
    for (const ResultRow &row : rows) {
        BrowserEntry e = fileEntry(row, columns);
        e.path = absoluteCopyPath(requiredText(row, columns.path, "path"), scan, root, top.id, roots);
        e.copies = 1;
        e.isSafe = false;
        out.append(std::move(e));
    }
    co_return out;
}

// Reads the device's copies for all levels, keeps those under the prefix and cuts the next path
// part out of each. top must carry a deviceId. For rel "DCIM" the prefix is "DCIM/", so
// "DCIM/Camera/a.jpg" adds to the folder Camera and "DCIM/b.jpg" becomes a file.
QCoro::Task<QList<BrowserEntry>> loadDeviceLevel(const SqlExecutor &catalogue, LocationEntry top)
{
    const QString scan = top.scanFrom.value_or(QString());
    const QString root = top.rootPath.value_or(QString());
    const QString rel = top.relPath.value_or(QString());
    const QString prefix = rel.isEmpty() ? QString() : rel + QLatin1Char('/');

    std::vector<SqlVariable> args;
    args.push_back(SqlVariable::withString(*top.deviceId));
    const CustomSelect select = customSelect(catalogue, deviceLevelStatement(), std::move(args));
    QCoro::Task<std::vector<ResultRow>> task = selectRows(select);
    const std::vector<ResultRow> rows = co_await std::move(task);

    QList<BrowserEntry> out;
    if (rows.empty())
        co_return out;
    const CopyColumns columns(rows.front());
    QList<Subfolder> folders;
    QHash<QString, qsizetype> folderIndex;
    QList<BrowserEntry> files;

    for (const ResultRow &row : rows) {
        QString p = requiredText(row, columns.path, "path");
        // Paths are brought to one form before the prefix test: "\DCIM\a.jpg" becomes
        // "DCIM/a.jpg". Here all leading slashes go, whereas readVolumeLevel takes off just one.
        p.replace(QLatin1Char('\\'), QLatin1Char('/'));
        qsizetype lead = 0;
        while (lead < p.size() && p.at(lead) == QLatin1Char('/'))
            ++lead;
        p.remove(0, lead);
        if (!prefix.isEmpty() && !p.startsWith(prefix))
            continue;
        const QStringView rest
            = !prefix.isEmpty() && p.startsWith(prefix) ? QStringView(p).mid(prefix.size()) : QStringView(p);
        const qsizetype k = rest.indexOf(QLatin1Char('/'));
        const std::optional<qint64> counted = optionalInteger(row, columns.copies);
        // A missing count is an error and not 0, because 0 would put an unsafe copy in the red
        // class.
        if (!counted)
            throw CatalogueError(QStringLiteral("colonna copies mancante"));
        const qint64 copies = *counted;
        const bool safe = optionalInteger(row, columns.isSafe).value_or(0) == 1;
        // -1 means no slash is left. 0 means a doubled slash, as in "DCIM//a.jpg" below "DCIM",
        // and is kept as a file instead of making a folder without a name.
        if (k < 1) {
            BrowserEntry e = fileEntry(row, columns);
            // No path is worked out for a copy on a device; loadVolumeLevel and loadOnlyHere do
            // set one.
            e.path = QString();
            e.copies = copies;
            e.isSafe = safe;
            files.append(std::move(e));
            continue;
        }
        const QString sub = rest.left(k).toString();
        auto found = folderIndex.constFind(sub);
        qsizetype index;
        if (found == folderIndex.constEnd()) {
            index = folders.size();
            folderIndex.insert(sub, index);
            folders.append(Subfolder{sub});
        } else {
            index = *found;
        }
        // Taken only after the append, which may move the list's elements.
        Subfolder &f = folders[index];
        ++f.rows;
        // Safety is asked first: a safe file is green whatever its count. Otherwise a count above
        // 0 is blue and 0 is red.
        ++f.classes[safe ? 2 : copies > 0 ? 1 : 0];
        f.size += optionalInteger(row, columns.size).value_or(0);
        const qint64 created = optionalInteger(row, columns.createdAt).value_or(0);
        // Zero and negative dates are passed over, so newest stays 0 when no row has a usable
        // date.
        if (created >= 1 && created > f.newest)
            f.newest = created;
    }

    out.reserve(folders.size() + files.size());
    for (const Subfolder &f : folders) {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Folder;
        e.id = top.id;
        e.deviceId = top.deviceId;
        e.label = f.name;
        e.scanFrom = scan;
        e.rootPath = root;
        e.relPath = rel.isEmpty() ? f.name : rel + QLatin1Char('/') + f.name;
        e.total = f.rows;
        e.size = f.size;
        e.createdAt = f.newest;
        e.red = f.classes[0];
        e.blue = f.classes[1];
        e.green = f.classes[2];
        out.append(std::move(e));
    }
    // Folders stand in the order they first appeared, and the files follow in row order.
    out.append(std::move(files));
    co_return out;
}

// ---- a volume's own levels ----

// Folders keep the order of their first copy row in the table, and files theirs: the
// order of the rows before they were read in file order.
struct VolumeFolder {
    QString name;
    // Lowest copy id seen in the folder, and the key its place in the level is sorted by.
    qint64 firstCopy = 0;
    qint64 rows = 0;
    qint64 size = 0;
    qint64 newest = 0;
    qint64 classes[3] = {0, 0, 0}; // red, blue, green
};

struct VolumeFile {
    qint64 copyId = 0;
    QString path; // the stored path less one leading "/"
    BrowserEntry entry;
};

struct VolumeLevel {
    std::vector<VolumeFolder> folders;
    std::vector<VolumeFile> files;
};

// The location count's expression alone, for a CASE.
QString locationCountExpression()
{
    // The alias has to go because a CASE branch takes a bare expression. The check makes a changed
    // ending of locationCount() fail here with a clear message, where blind chopping would leave
    // broken SQL.
    const QString alias = QStringLiteral(" AS copies");
    QString text = locationCount();
    if (!text.endsWith(alias))
        throw CatalogueError(QStringLiteral("forma inattesa del conteggio delle posizioni"));
    text.chop(alias.size());
    return text;
}

// The copy rows below a volume level (prefix, the prefix with its last "/" made "0",
// their forms with one leading "/"). They are read in file order, so the lookups of each
// file's other copies walk the indexes forward instead of at random; the location count
// and the safety rule run only for a file with a copy off this volume: one whose every
// copy lies here is in one place, so it counts 1 and is never safe.
const QString &volumeRowsStatement(bool ranged)
{
    // MATERIALIZED has SQLite work out this part once, before the join. IS NOT compares NULL like
    // a value, so a copy with no volume, such as one on a device, also makes the file shared; !=
    // would miss it.
    static const QString head = QStringLiteral(
        "WITH here AS MATERIALIZED (SELECT fc.id AS copy_id, fc.file_id AS file_id, fc.path AS path, "
        "EXISTS (SELECT 1 FROM copies other WHERE other.file_id = fc.file_id AND other.volume_id IS NOT "
        "fc.volume_id) AS shared FROM copies fc WHERE fc.volume_id = ?1 AND ");
    static const QString exactPrefix = QStringLiteral(
        "(substr(fc.path, 1, length(?2)) = ?2 OR (substr(fc.path, 1, 1) = '/' AND substr(fc.path, 2, length(?2)) = "
        "?2)) ORDER BY fc.file_id) ");
    // The columns stand in the order of the enum in readVolumeLevel, which reads them by position;
    // keep the two in step. If building this text throws, the static stays unset and the next call
    // tries again.
    static const QString tail = QStringLiteral(
                                    "SELECT here.copy_id, here.path, mf.hash, mf.name, mf.media_type, mf.created_at, "
                                    "mf.lat, mf.lng, mf.size, CASE WHEN here.shared THEN ")
        + locationCountExpression() + QStringLiteral(" ELSE 1 END, (CASE WHEN here.shared AND ")
        + safeFileCondition() + QStringLiteral(" THEN 1 ELSE 0 END) FROM here JOIN files mf ON mf.id = here.file_id");
    // Index ranges over the two forms of the prefix; the exact test stays for the rows in them.
    static const QString rangedText = head
        + QStringLiteral("((fc.path >= ?2 AND fc.path < ?3) OR (fc.path >= ?4 AND fc.path < ?5)) AND ") + exactPrefix
        + tail;
    // For the top of a volume: the empty prefix matches any path that is not NULL, so ranges would
    // narrow nothing. This form uses just ?1 and ?2.
    static const QString wholeText = head + exactPrefix + tail;
    return ranged ? rangedText : wholeText;
}

// Reads integers, reals and NULL straight from the cursor and builds a SqlValue only for other
// types, which then go through optionalInteger with its rules and errors.
std::optional<qint64> cursorInteger(const RowCursor &row, int column)
{
    if (row.isInteger(column))
        return row.integer(column);
    if (row.isNull(column))
        return std::nullopt;
    if (row.isReal(column))
        return qint64(row.real(column));
    const SqlValue value = row.value(column);
    return optionalInteger(&value);
}

// Runs on the catalogue's worker: the rows split into this level's folders and files
// in one pass, each row read in place; only the files of the level are read whole.
VolumeLevel readVolumeLevel(SqliteConnection &db, qint64 volumeId, const QString &prefix)
{
    enum Column { CopyId, Path, Hash, Name, MediaType, CreatedAt, Lat, Lng, Size, Copies, IsSafe };
    const QByteArray prefixBytes = prefix.toUtf8();
    const std::string_view prefixView(prefixBytes.constData(), size_t(prefixBytes.size()));
    SqlArgs args{volumeId, prefix};
    const bool ranged = !prefix.isEmpty();
    if (ranged) {
        // The prefix ends with "/"; "0" is the character after it.
        const QString upper = prefix.chopped(1) + QLatin1Char('0');
        // For the prefix "DCIM/" the bound values are ?2 "DCIM/", ?3 "DCIM0", ?4 "/DCIM/" and ?5
        // "/DCIM0". The order of these calls must follow the numbers in the statement.
        args.push_back(upper);
        args.push_back(QLatin1Char('/') + prefix);
        args.push_back(QLatin1Char('/') + upper);
    }
    VolumeLevel level;
    QHash<QByteArray, size_t> folderIndex;
    db.prepare(volumeRowsStatement(ranged))->visit(args, [&](const RowCursor &row) {
        // Declared outside the else block because stored may point into it until the row is done.
        QByteArray converted;
        std::string_view stored;
        if (row.isText(Path)) {
            stored = row.text(Path);
        } else {
            const SqlValue value = row.value(Path);
            converted = requiredText(&value, "path").toUtf8();
            stored = std::string_view(converted.constData(), size_t(converted.size()));
        }
        const qint64 copyId = row.integer(CopyId);
        std::string_view p = stored;
        // Lets "/DCIM/a.jpg" and "DCIM/a.jpg" fall into the same folder.
        if (!p.empty() && p.front() == '/')
            p.remove_prefix(1);
        std::string_view rest = p;
        if (!prefixView.empty() && rest.substr(0, prefixView.size()) == prefixView)
            rest.remove_prefix(prefixView.size());
        const size_t slash = rest.find('/');
        if (row.isNull(Copies))
            throw CatalogueError(QStringLiteral("colonna copies mancante"));
        const qint64 copies = *cursorInteger(row, Copies);
        const bool safe = cursorInteger(row, IsSafe).value_or(0) == 1;
        // No slash left, or one right at the start, makes the row a file of this level. With the
        // prefix "DCIM/", "DCIM/Camera/a.jpg" leaves "Camera/a.jpg", whose slash is at 6, so it
        // goes on to the folder Camera.
        if (slash == std::string_view::npos || slash < 1) {
            const SqlValue hash = row.value(Hash), name = row.value(Name), media = row.value(MediaType),
                           created = row.value(CreatedAt), lat = row.value(Lat), lng = row.value(Lng),
                           size = row.value(Size);
            VolumeFile file;
            file.entry = fileEntry(&hash, &name, &media, &created, &lat, &lng, &size);
            file.entry.copies = copies;
            file.entry.isSafe = safe;
            file.path = QString::fromUtf8(p.data(), qsizetype(p.size()));
            file.copyId = copyId;
            level.files.push_back(std::move(file));
            // Ends this row only; the visit goes on with the next.
            return;
        }
        // Borrows the row's bytes for the lookup without copying them. The key inserted below is a
        // real copy, as the map must not depend on bytes that need not outlast this row.
        const QByteArray key = QByteArray::fromRawData(rest.data(), qsizetype(slash));
        auto found = folderIndex.constFind(key);
        size_t index;
        if (found == folderIndex.constEnd()) {
            index = level.folders.size();
            VolumeFolder folder;
            folder.name = QString::fromUtf8(rest.data(), qsizetype(slash));
            folder.firstCopy = copyId;
            level.folders.push_back(std::move(folder));
            folderIndex.insert(QByteArray(rest.data(), qsizetype(slash)), index);
        } else {
            index = *found;
            // Rows come in file order, so a later one can have a lower copy id: after 12, copy 5
            // makes firstCopy 5 and puts the folder ahead of one whose lowest is 7.
            level.folders[index].firstCopy = std::min(level.folders[index].firstCopy, copyId);
        }
        VolumeFolder &folder = level.folders[index];
        ++folder.rows;
        ++folder.classes[safe ? 2 : copies > 0 ? 1 : 0];
        folder.size += cursorInteger(row, Size).value_or(0);
        const qint64 created = cursorInteger(row, CreatedAt).value_or(0);
        if (created >= 1 && created > folder.newest)
            folder.newest = created;
    });
    // Sorting waits until the rows are all in, because only then is each folder's lowest copy id
    // known.
    std::sort(level.folders.begin(), level.folders.end(),
        [](const VolumeFolder &a, const VolumeFolder &b) { return a.firstCopy < b.firstCopy; });
    std::sort(level.files.begin(), level.files.end(),
        [](const VolumeFile &a, const VolumeFile &b) { return a.copyId < b.copyId; });
    return level;
}

// Leaves the reading and grouping to the worker, then turns the result into entries, folders
// before files. Absolute paths are made only here, and only for the files of this level.
QCoro::Task<QList<BrowserEntry>> loadVolumeLevel(const SqlExecutor &catalogue, LocationEntry top, VolumeRootMap roots)
{
    const QString scan = top.scanFrom.value_or(QString());
    const QString root = top.rootPath.value_or(QString());
    const QString rel = top.relPath.value_or(QString());
    const QString prefix = rel.isEmpty() ? QString() : rel + QLatin1Char('/');
    const qint64 volumeId = top.id;
    // The lambda holds its own copies of the id and the prefix, so the worker touches nothing in
    // this coroutine's frame.
    QCoro::Task<VolumeLevel> reading = catalogue.runOnWorker<VolumeLevel>(
        [volumeId, prefix](SqliteConnection &db) { return readVolumeLevel(db, volumeId, prefix); });
    VolumeLevel level = co_await std::move(reading);

    QList<BrowserEntry> out;
    out.reserve(qsizetype(level.folders.size() + level.files.size()));
    for (const VolumeFolder &f : level.folders) {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Folder;
        e.id = top.id;
        e.deviceId = top.deviceId;
        e.label = f.name;
        e.scanFrom = scan;
        e.rootPath = root;
        // Counted from the volume's start and not from this level: below "DCIM" the folder Camera
        // gets "DCIM/Camera", the form a later load needs to build its prefix.
        e.relPath = rel.isEmpty() ? f.name : rel + QLatin1Char('/') + f.name;
        e.total = f.rows;
        e.size = f.size;
        e.createdAt = f.newest;
        e.red = f.classes[0];
        e.blue = f.classes[1];
        e.green = f.classes[2];
        out.append(std::move(e));
    }
    for (VolumeFile &file : level.files) {
        file.entry.path = absoluteCopyPath(file.path, scan, root, top.id, roots);
        out.append(std::move(file.entry));
    }
    co_return out;
}

// None comes only from a select without a row; a volume with no such files gives 0.
QCoro::Task<std::optional<qint64>> onlyHereCount(const SqlExecutor &catalogue, qint64 volumeId)
{
    std::vector<SqlVariable> args;
    args.push_back(SqlVariable::withInt(volumeId));
    const CustomSelect select = customSelect(catalogue, onlyHereCountStatement(), std::move(args));
    QCoro::Task<std::optional<ResultRow>> task = selectFirstOrNull(select);
    const std::optional<ResultRow> row = co_await std::move(task);
    if (!row)
        co_return std::nullopt;
    co_return readColumn<qint64>(*row, u"c");
}

// Volumes, devices and folders carry a label, files a name. Lower case makes the order ignore
// capitals.
QString sortText(const BrowserEntry &e)
{
    if (e.label)
        return e.label->toLower();
    if (e.name)
        return e.name->toLower();
    return {};
}

// Keys other than date and size are treated as copies. An entry without a copies count, such as a
// folder, is ranked by its total instead.
qint64 sortNumber(const BrowserEntry &e, const QString &key)
{
    if (key == QLatin1String("date"))
        return e.createdAt ? *e.createdAt : e.lastScanned.value_or(0);
    if (key == QLatin1String("size"))
        return e.size.value_or(0);
    return e.copies ? *e.copies : e.total.value_or(0);
}

} // namespace

// loadTopLevel leaves out the volumes that fail this test, so an ignored volume, or one without a
// scan start, does not appear in the browser.
bool isScannableVolume(const Volume &volume)
{
    return !volume.ignored && volume.scanFrom.has_value();
}

QString browserMediaKind(const SqlValue *stored)
{
    if (!stored || stored->isNull())
        return QStringLiteral("photo");
    if (stored->isText())
        return stored->text();
    const qint64 code = stored->isInteger() ? stored->integer() : qint64(stored->isReal() ? stored->real() : -1);
    switch (code) {
    case 0:
        return QStringLiteral("photo");
    case 1:
        return QStringLiteral("video");
    case 2:
        return QStringLiteral("audio");
    case 3:
        return QStringLiteral("document");
    default:
        return QStringLiteral("other");
    }
}

// Picks a loader by where the path ends: no entry is the root, a volume level gives either the
// flat only-here list or the folder view, and what remains is a device. onlyHere has no effect at
// the root or on a device.
QCoro::Task<QList<BrowserEntry>> loadBrowserLevel(
    const CatalogueDatabase &catalogue, std::optional<LocationEntry> top, bool onlyHere, VolumeRootMap volumeRoots)
{
    if (!top) {
        QCoro::Task<QList<BrowserEntry>> task = loadTopLevel(catalogue);
        co_return co_await std::move(task);
    }
    if (top->isVolumeLevel() && onlyHere) {
        QCoro::Task<QList<BrowserEntry>> task = loadOnlyHere(catalogue, *top, std::move(volumeRoots));
        co_return co_await std::move(task);
    }
    if (top->isVolumeLevel()) {
        QCoro::Task<QList<BrowserEntry>> task = loadVolumeLevel(catalogue, *top, std::move(volumeRoots));
        co_return co_await std::move(task);
    }
    QCoro::Task<QList<BrowserEntry>> task = loadDeviceLevel(catalogue, *top);
    co_return co_await std::move(task);
}

QCoro::Task<> loadLocationBrowser(HomeController &home)
{
    // Taken before the first wait and passed back with both the count and the rows, which ties
    // them to this load.
    const quint64 generation = home.browser().startBrowserLoad();
    // This shared pointer keeps the catalogue alive through the waits, since the loaders hold only
    // a reference to it.
    const std::shared_ptr<CatalogueDatabase> db = home.catalogueDatabase();
    if (!db)
        throw CatalogueError(QStringLiteral("catalogo non aperto"));
    QPointer<HomeController> alive(&home);
    std::optional<LocationEntry> top;
    if (!home.browserPath().isEmpty())
        top = home.browserPath().last();

    // The count belongs to the volume and not to the level, so it is skipped while the kept key is
    // already this volume's id. Moving between folders of one volume need not repeat it.
    if (top && top->isVolumeLevel() && home.browserCountKey() != top->id) {
        QCoro::Task<std::optional<qint64>> countTask = onlyHereCount(*db, top->id);
        const std::optional<qint64> count = co_await std::move(countTask);
        // home is a plain reference and may have gone during the wait; it must not be touched
        // before this check.
        if (!alive)
            co_return;
        home.browser().keepBrowserCount(generation, top->id, count);
    }

    QCoro::Task<QList<BrowserEntry>> levelTask
        = loadBrowserLevel(*db, top, home.browserOnlyHere(), home.volumes()._volumeRoots());
    QList<BrowserEntry> rows = co_await std::move(levelTask);
    if (!alive)
        co_return;
    home.browser().publishBrowserEntries(generation, std::move(rows));
}

int compareBrowserEntries(const BrowserEntry &a, const BrowserEntry &b, const QString &sortKey, bool ascending)
{
    using Kind = BrowserEntry::Kind;
    // Folders come before files in both directions, because these returns are reached before the
    // result is turned round for descending order.
    if (a.type == Kind::Folder && b.type == Kind::File)
        return -1;
    if (a.type == Kind::File && b.type == Kind::Folder)
        return 1;
    int result = 0;
    if (sortKey == QLatin1String("date") || sortKey == QLatin1String("size") || sortKey == QLatin1String("copies")) {
        const qint64 x = sortNumber(a, sortKey);
        const qint64 y = sortNumber(b, sortKey);
        result = x < y ? -1 : x > y ? 1 : 0;
    } else {
        const int c = sortText(a).compare(sortText(b));
        result = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return ascending ? result : -result;
}

QList<BrowserEntry> sortedBrowserEntries(const QList<BrowserEntry> &entries, const QString &sortKey, bool ascending)
{
    QList<BrowserEntry> sorted = entries;
    // Ties keep the order of loading, in descending order too, since a result of 0 stays 0 when
    // negated.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const BrowserEntry &a, const BrowserEntry &b) {
        return compareBrowserEntries(a, b, sortKey, ascending) < 0;
    });
    return sorted;
}

QString formatBrowserSize(qint64 bytes)
{
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = kKiB * 1024;
    constexpr qint64 kGiB = kMiB * 1024;
    if (bytes <= 0)
        return {};
    if (bytes < kKiB)
        return QStringLiteral("%1 B").arg(bytes);
    // Rounds half up in whole numbers: 1535 bytes give 1 KB and 1536 give 2 KB.
    if (bytes < kMiB)
        return QStringLiteral("%1 KB").arg((bytes + kKiB / 2) / kKiB);
    if (bytes < kGiB)
        return formatDecimalHalfUp(double(bytes) / double(kMiB), 1) + QStringLiteral(" MB");
    return formatDecimalHalfUp(double(bytes) / double(kGiB), 2) + QStringLiteral(" GB");
}

// Days are spans of 24 hours since the scan, not calendar dates: a scan 23 hours ago reads as
// today, one 25 hours ago as yesterday.
ScanAge volumeScanAgeText(std::optional<qint64> lastScanned, const AppLocalizations &texts)
{
    if (!lastScanned)
        return {texts.neverScannedText(), browserColours::red()};
    const qint64 elapsed = clock().epochMs() - *lastScanned;
    // A clock set back puts the scan in the future: that is still today.
    const qint64 days = elapsed < 0 ? 0 : elapsed / kDayMs;
    QString text;
    if (days == 0)
        text = texts.scannedTodayText();
    else if (days == 1)
        text = texts.scannedYesterdayText();
    else
        text = texts.scannedDaysAgoText(days);
    // Day 7 is still green, 8 to 30 are orange and 31 onwards is red, the colour of a volume never
    // scanned.
    const QColor colour = days <= 7 ? browserColours::green()
        : days <= 30                ? browserColours::orange()
                                    : browserColours::red();
    return {text, colour};
}

// The folder of the last level, ending in a slash; none at the root or where the level has no scan
// start. "D:" with the relative path "DCIM" gives "D:/DCIM/".
std::optional<QString> browserFolderPath(const QList<LocationEntry> &path)
{
    if (path.isEmpty() || !path.last().scanFrom)
        return std::nullopt;
    const LocationEntry &top = path.last();
    const QString rel = top.relPath.value_or(QString());
    if (rel.isEmpty())
        return *top.scanFrom + QLatin1Char('/');
    return *top.scanFrom + QLatin1Char('/') + rel + QLatin1Char('/');
}

QString browserBreadcrumb(const HomeController &home, const AppLocalizations &texts)
{
    QStringList parts{texts.volumesText()};
    for (const LocationEntry &level : home.browserPath())
        parts << level.label;
    QString text = parts.join(QStringLiteral(" › "));
    // The suffix counts the entries the controller holds now, not the separate count from
    // onlyHereCount.
    if (home.browserOnlyHere())
        text += texts.filesOnlyHereSuffixText(home.browserEntries().size());
    return text;
}

} // namespace corvanta
