#include "shell/location_browser.h"

#include <QHash>
#include <QPointer>

#include <algorithm>
#include <cmath>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/row_records.h"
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

const QString &volumeTotalsStatement()
{
    static const QString text
        = QStringLiteral("SELECT COUNT(*) as c, COALESCE(SUM(mf.size),0) as s, MAX(mf.created_at) as d FROM copies fc "
                         "JOIN files mf ON mf.id=fc.file_id WHERE fc.volume_id=?");
    return text;
}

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

QString requiredText(const ResultRow &row, int index, const char *column)
{
    const SqlValue *v = valueAt(row, index);
    if (!v || v->isNull())
        throw CatalogueError(QStringLiteral("colonna %1 mancante").arg(QLatin1String(column)));
    return v->isText() ? v->text() : v->displayText();
}

std::optional<qint64> optionalInteger(const ResultRow &row, int index)
{
    const SqlValue *v = valueAt(row, index);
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

std::optional<double> optionalReal(const ResultRow &row, int index)
{
    const SqlValue *v = valueAt(row, index);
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

// A file row from a copy row: everything but its path, copies and safety.
BrowserEntry fileEntry(const ResultRow &row, const CopyColumns &c)
{
    BrowserEntry e;
    e.type = BrowserEntry::Kind::File;
    e.hash = requiredText(row, c.hash, "hash");
    e.name = requiredText(row, c.name, "name");
    e.mediaType = browserMediaKind(valueAt(row, c.mediaType));
    e.createdAt = optionalInteger(row, c.createdAt);
    e.lat = optionalReal(row, c.lat);
    e.lng = optionalReal(row, c.lng);
    e.size = optionalInteger(row, c.size).value_or(0);
    return e;
}

struct Subfolder {
    QString name;
    qint64 rows = 0;
    qint64 size = 0;
    qint64 newest = 0;
    qint64 classes[3] = {0, 0, 0}; // red, blue, green
};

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
        e.id = -1;
        e.deviceId = owner;
        e.label = name ? *name : owner == QLatin1String("ICLOUD") ? QStringLiteral("iCloud Foto") : owner;
        e.relPath = QString();
        e.total = readColumn<qint64>(row, u"c");
        e.size = readColumn<qint64>(row, u"s");
        out.append(std::move(e));
    }
    co_return out;
}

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

QCoro::Task<QList<BrowserEntry>> loadFolderLevel(const SqlExecutor &catalogue, LocationEntry top, VolumeRootMap roots)
{
    const QString scan = top.scanFrom.value_or(QString());
    const QString root = top.rootPath.value_or(QString());
    const QString rel = top.relPath.value_or(QString());
    const QString prefix = rel.isEmpty() ? QString() : rel + QLatin1Char('/');
    const bool volumeLevel = top.isVolumeLevel();

    std::vector<SqlVariable> args;
    if (volumeLevel) {
        args.push_back(SqlVariable::withInt(top.id));
        args.push_back(SqlVariable::withString(prefix));
        args.push_back(SqlVariable::withString(prefix));
    } else {
        args.push_back(SqlVariable::withString(*top.deviceId));
    }
    const CustomSelect select
        = customSelect(catalogue, volumeLevel ? volumeLevelStatement() : deviceLevelStatement(), std::move(args));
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
        if (!volumeLevel) {
            p.replace(QLatin1Char('\\'), QLatin1Char('/'));
            qsizetype lead = 0;
            while (lead < p.size() && p.at(lead) == QLatin1Char('/'))
                ++lead;
            p.remove(0, lead);
            if (!prefix.isEmpty() && !p.startsWith(prefix))
                continue;
        } else if (p.startsWith(QLatin1Char('/'))) {
            p.remove(0, 1);
        }
        const QStringView rest
            = !prefix.isEmpty() && p.startsWith(prefix) ? QStringView(p).mid(prefix.size()) : QStringView(p);
        const qsizetype k = rest.indexOf(QLatin1Char('/'));
        const std::optional<qint64> counted = optionalInteger(row, columns.copies);
        if (!counted)
            throw CatalogueError(QStringLiteral("colonna copies mancante"));
        const qint64 copies = *counted;
        const bool safe = optionalInteger(row, columns.isSafe).value_or(0) == 1;
        if (k < 1) {
            BrowserEntry e = fileEntry(row, columns);
            e.path = volumeLevel ? absoluteCopyPath(p, scan, root, top.id, roots) : QString();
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
        Subfolder &f = folders[index];
        ++f.rows;
        ++f.classes[safe ? 2 : copies > 0 ? 1 : 0];
        f.size += optionalInteger(row, columns.size).value_or(0);
        const qint64 created = optionalInteger(row, columns.createdAt).value_or(0);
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
    out.append(std::move(files));
    co_return out;
}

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

QString sortText(const BrowserEntry &e)
{
    if (e.label)
        return e.label->toLower();
    if (e.name)
        return e.name->toLower();
    return {};
}

qint64 sortNumber(const BrowserEntry &e, const QString &key)
{
    if (key == QLatin1String("date"))
        return e.createdAt ? *e.createdAt : e.lastScanned.value_or(0);
    if (key == QLatin1String("size"))
        return e.size.value_or(0);
    return e.copies ? *e.copies : e.total.value_or(0);
}

} // namespace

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

const QString &volumeLevelStatement()
{
    // An exact prefix: LIKE would read "_" and "%" as wildcards and fold letter case. A
    // stored path's one leading "/" counts as absent.
    static const QString text = copyRowsHead()
        + QStringLiteral(" THEN 1 ELSE 0 END) as is_safe FROM copies fc JOIN files mf ON mf.id=fc.file_id "
                         "WHERE fc.volume_id=?1 AND (substr(fc.path, 1, length(?2)) = ?3"
                         " OR (substr(fc.path, 1, 1) = '/' AND substr(fc.path, 2, length(?2)) = ?3))");
    return text;
}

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
    QCoro::Task<QList<BrowserEntry>> task = loadFolderLevel(catalogue, *top, std::move(volumeRoots));
    co_return co_await std::move(task);
}

QCoro::Task<> loadLocationBrowser(HomeController &home)
{
    const quint64 generation = home.browser().startBrowserLoad();
    const std::shared_ptr<CatalogueDatabase> db = home.catalogueDatabase();
    if (!db)
        throw CatalogueError(QStringLiteral("catalogo non aperto"));
    QPointer<HomeController> alive(&home);
    std::optional<LocationEntry> top;
    if (!home.browserPath().isEmpty())
        top = home.browserPath().last();

    if (top && top->isVolumeLevel() && home.browserCountKey() != top->id) {
        QCoro::Task<std::optional<qint64>> countTask = onlyHereCount(*db, top->id);
        const std::optional<qint64> count = co_await std::move(countTask);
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
    if (bytes < kMiB)
        return QStringLiteral("%1 KB").arg((bytes + kKiB / 2) / kKiB);
    if (bytes < kGiB)
        return formatDecimalHalfUp(double(bytes) / double(kMiB), 1) + QStringLiteral(" MB");
    return formatDecimalHalfUp(double(bytes) / double(kGiB), 2) + QStringLiteral(" GB");
}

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
    const QColor colour = days <= 7 ? browserColours::green()
        : days <= 30                ? browserColours::orange()
                                    : browserColours::red();
    return {text, colour};
}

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
    if (home.browserOnlyHere())
        text += texts.filesOnlyHereSuffixText(home.browserEntries().size());
    return text;
}

} // namespace corvanta
