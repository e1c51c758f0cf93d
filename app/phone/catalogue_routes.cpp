/*
 * Answers a phone's catalogue requests: which files the PC still wants, what copies exist, which
 * are backed up, and when the phone last synced. A router slot starts a handler, which decodes the
 * body if it uses one, awaits the database and returns JSON, built as a document for short replies
 * and as text for long ones. One shared object serves the slots and keeps no per-request state.
 * Database errors become an error or empty reply, while JSON bounds errors pass to the caller. The
 * row writers rely on the column order of the SQL built near the end.
 */
#include "phone/catalogue_routes.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "catalogue/sqlite_connection.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "phone/api_router.h"
#include "phone/bounded_json.h"
#include "phone/json_blocks.h"
#include "phone/otg_keys.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"
#include "platform/clock.h"
#include "platform/network_interfaces.h"
#include "safety/safety_rule.h"

namespace corvanta {

namespace {

using Json = nlohmann::ordered_json;

// Caps the bound values of one statement: a full batch binds at most 400 sizes plus the phone id,
// 401 in all.
constexpr int kMetaBatch = 400;
// Bound in place of a missing device id. A bound NULL would make "device_id != ?" NULL for each
// row, and the statement would then match nothing.
const QString kNoPhone = QStringLiteral("__none__");

// A live copy elsewhere: a present copy with a path that belongs neither to the asking
// phone nor to the cloud library.
const QString kLiveCopyElsewhere = QStringLiteral(
    "fc.device_id != ? AND fc.device_id != 'ICLOUD' AND fc.path IS NOT NULL AND fc.path != '' AND fc.status IN (0, 1)");

// Throws instead of returning null, so a closed catalogue takes the same catch path as a failed
// query. The caller keeps the returned pointer in its coroutine frame, which holds the database
// alive across its co_awaits.
std::shared_ptr<CatalogueDatabase> catalogueOf(PhoneHost &host)
{
    std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        throw std::runtime_error("catalogue not open");
    return database;
}

// Takes the arguments by value so that each one can be moved out rather than copied.
std::vector<SqlVariable> variables(SqlArgs args)
{
    std::vector<SqlVariable> out;
    out.reserve(args.size());
    for (SqlValue &value : args)
        out.push_back(SqlVariable{SqlKind::Any, std::move(value)});
    return out;
}

// A missing column, a NULL and a value of another type all become "", so the reader of the JSON
// finds a string in each case.
Json textOrEmpty(const SqlValue *value)
{
    return value && value->isText() ? Json(value->text().toStdString()) : Json("");
}

// Unlike the text helper this keeps "unknown" apart from a real value: a missing or non-integer
// column becomes JSON null, not 0.
Json integerOrNull(const SqlValue *value)
{
    return value && value->isInteger() ? Json(value->integer()) : Json(nullptr);
}

std::optional<qint64> optionalInteger(const SqlValue *value)
{
    if (value && value->isInteger())
        return value->integer();
    return std::nullopt;
}

// Starts from an explicit array, because a default-made document is null and an empty list would
// then go out as null instead of [].
Json stringList(const QStringList &items)
{
    Json list = Json::array();
    for (const QString &item : items)
        list.push_back(item.toStdString());
    return list;
}

// The asking phone of a body: its "device_id", or the stand-in when it has none.
QString askingPhone(const nlohmann::json &body)
{
    const auto it = body.find("device_id");
    if (it == body.end() || it->is_null())
        return kNoPhone;
    if (!it->is_string())
        throw std::runtime_error("\"device_id\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

// Returns a reference into the body, so the body must outlive it; the handlers keep both in the
// coroutine frame. Checking each element here lets them call find() on the entries without testing
// the type again.
const nlohmann::json &listOfObjects(const nlohmann::json &body, const char *key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_array())
        throw std::runtime_error(std::string("\"") + key + "\" is not a list");
    for (const nlohmann::json &entry : *it) {
        if (!entry.is_object())
            throw std::runtime_error(std::string("an element of \"") + key + "\" is not an object");
    }
    return *it;
}

// Absent and wrongly typed are different answers: a missing key gives none, while a present value
// that is not a string, JSON null included, throws.
std::optional<QString> optionalText(const nlohmann::json &entry, const char *key)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string("\"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

// JSON text written straight from a statement's rows, for the lists that run to
// hundreds of thousands of entries; the same text a document would dump.
template<class Out>
void appendJsonString(Out &out, std::string_view text)
{
    // Plain ASCII text, most names and paths, needs neither the check nor an escape.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed, and a byte from 0x80 up would then compare as negative; the
        // cast makes the range test hold.
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
    });
    if (plain) {
        out.push_back('"');
        out.append(text.data(), text.size());
        out.push_back('"');
        return;
    }
    // Declared outside the branch because the text view may point into it until the function ends.
    // Invalid UTF-8 is decoded with replacement characters and encoded again, so the output stays
    // valid JSON text.
    std::string repaired;
    if (!QByteArrayView(text.data(), qsizetype(text.size())).isValidUtf8()) {
        repaired = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
        text = repaired;
    }
    out.push_back('"');
    // Runs that need no escape go in whole.
    size_t start = 0;
    // For the text a"b the quote is met at i = 1: the run "a" is appended, start becomes 2, the
    // escape is written, and the "b" goes out after the loop. Bytes from 0x80 up belong to valid
    // UTF-8 by now and pass unescaped.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
        }
    }
    // Writes what follows the last escape, or the whole text when nothing was escaped.
    out.append(text.data() + start, text.size() - start);
    out.push_back('"');
}

template<class Out>
void appendInteger(Out &out, qint64 value)
{
    // The longest qint64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room. It writes no terminator, hence the length taken from the returned end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, size_t(end - digits));
}

template<class Out>
void appendTextOrEmpty(Out &out, const RowCursor &row, int column)
{
    // An empty view still writes a pair of quotes, so a NULL column gives "" and the surrounding
    // JSON stays well formed.
    appendJsonString(out, row.isText(column) ? row.text(column) : std::string_view());
}

template<class Out>
void appendIntegerOrNull(Out &out, const RowCursor &row, int column)
{
    if (row.isInteger(column))
        appendInteger(out, row.integer(column));
    else
        out += "null";
}

std::optional<qint64> cursorInteger(const RowCursor &row, int column)
{
    if (row.isInteger(column))
        return row.integer(column);
    return std::nullopt;
}

// mediaTypeName and copyStatusName as UTF-8, made once.
std::string_view mediaTypeText(std::optional<qint64> code)
{
    // Slot 4 holds the name for an unknown type. A NULL code and a code outside 0 to 3 both land
    // there, which also keeps the index inside the array.
    static const std::string names[] = {mediaTypeName(0).toStdString(), mediaTypeName(1).toStdString(),
        mediaTypeName(2).toStdString(), mediaTypeName(3).toStdString(), mediaTypeName(std::nullopt).toStdString()};
    return code && *code >= 0 && *code <= 3 ? names[*code] : names[4];
}

std::string_view copyStatusText(std::optional<qint64> status)
{
    static const std::string names[]
        = {copyStatusName(0).toStdString(), copyStatusName(1).toStdString(), copyStatusName(2).toStdString()};
    // Status 0, NULL and values outside the range share the first name; only 1 and 2 select their
    // own. A stored 7 therefore reads like 0.
    return status && *status >= 1 && *status <= 2 ? names[*status] : names[0];
}

// One ApiFileRow from a row of filesStatement(), columns in its select order.
template<class Out>
void appendFileRow(Out &out, const RowCursor &row)
{
    // Columns are addressed by position, so a column added or moved in the select list must be
    // moved here too, or values land under the wrong key. The keys and their order also match
    // apiFileRowJson().
    out += "{\"id\":";
    appendIntegerOrNull(out, row, 0);
    out += ",\"fileHash\":";
    appendTextOrEmpty(out, row, 1);
    out += ",\"name\":";
    appendTextOrEmpty(out, row, 2);
    out += ",\"path\":";
    appendTextOrEmpty(out, row, 3);
    out += ",\"folder\":";
    appendTextOrEmpty(out, row, 4);
    out += ",\"size\":";
    appendIntegerOrNull(out, row, 5);
    out += ",\"mediaType\":";
    appendJsonString(out, mediaTypeText(cursorInteger(row, 6)));
    out += ",\"status\":";
    appendJsonString(out, copyStatusText(cursorInteger(row, 7)));
    out += ",\"volumeId\":";
    appendIntegerOrNull(out, row, 8);
    out += ",\"created_at\":";
    appendIntegerOrNull(out, row, 9);
    out += ",\"description\":";
    appendTextOrEmpty(out, row, 10);
    out += ",\"copies\":";
    appendInteger(out, cursorInteger(row, 11).value_or(0));
    out += ",\"is_safe\":";
    // Only a stored 1 counts as safe; NULL, 0 and other integers all give 0.
    appendInteger(out, cursorInteger(row, 12).value_or(0) == 1 ? 1 : 0);
    out += ",\"volAlias\":";
    appendTextOrEmpty(out, row, 13);
    out += ",\"volLabel\":";
    appendTextOrEmpty(out, row, 14);
    // The statement selects no device columns, so these two keys are constant; they keep the row's
    // shape for whoever reads it.
    out += ",\"devAlias\":\"\",\"devName\":\"\"}";
}

// Result of the files listing, filled on the database worker and handed back by shared pointer, so
// the blocks are not copied between threads. The row count travels along for the log line.
struct FileListText {
    QList<SharedBytes> json;
    qint64 rows = 0;
};
using SharedFileList = std::shared_ptr<FileListText>;

// Lets a handler pick its failure style: with 200 the fallback body goes out as an ordinary reply,
// and any other number goes through serverErrorReply(), which is not given the number itself.
ApiReply jsonError(int status, const Json &body)
{
    if (status == 200)
        return jsonReply(body);
    return serverErrorReply(QByteArray::fromStdString(body.dump()));
}

// Holds the host and the phone part by reference, so both must outlive this object and its running
// tasks. Handlers take the request by value: the coroutine frame then owns it, and it survives
// each suspension.
class CatalogueRoutes {
public:
    CatalogueRoutes(PhoneHost &host, PhonePart &part, std::shared_ptr<CatalogueRouteServices> services)
        : host(host)
        , part(part)
        , services(std::move(services))
    { }

    QCoro::Task<ApiReply> needed(ApiRequest request);
    QCoro::Task<ApiReply> knownByMeta(ApiRequest request);
    QCoro::Task<ApiReply> synced(ApiRequest request);
    QCoro::Task<ApiReply> volumes(ApiRequest request);
    QCoro::Task<ApiReply> files(ApiRequest request);
    QCoro::Task<ApiReply> unsafeNames(ApiRequest request);
    QCoro::Task<ApiReply> stats(ApiRequest request);
    QCoro::Task<ApiReply> testCounts(ApiRequest request);
    QCoro::Task<ApiReply> testTriggerScan(ApiRequest request);
    QCoro::Task<ApiReply> safety(ApiRequest request);
    QCoro::Task<ApiReply> lastSync(ApiRequest request);
    QCoro::Task<ApiReply> updateDevice(ApiRequest request);
    QCoro::Task<ApiReply> otgKeys(ApiRequest request);
    QCoro::Task<ApiReply> safeStatus(ApiRequest request);

    PhoneHost &host;
    PhonePart &part;
    std::shared_ptr<CatalogueRouteServices> services;
};

// Replies with the ids from the phone's list that have no live copy elsewhere, comparing each id
// with the catalogue's file hashes. If the phone lists A and B and the database knows a copy of A
// on another device, only B comes back.
QCoro::Task<ApiReply> CatalogueRoutes::needed(ApiRequest request)
{
    try {
        QCoro::Task<nlohmann::json> decoding = decodeJsonObjectBody(request);
        const nlohmann::json body = co_await std::move(decoding);
        // This reference points into the body above, which stays in the coroutine frame, so it is
        // still valid after the database has been awaited.
        const nlohmann::json &entries = listOfObjects(body, "files");
        const QString phone = askingPhone(body);
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        // The set is made on the worker straight from the rows.
        std::function<std::unordered_set<std::string>(SqliteConnection &)> job = [phone](SqliteConnection &connection) {
            // Runs on the database worker, so it uses only its connection and its own copy of the
            // phone id; the finished set is returned to the awaiting handler.
            std::unordered_set<std::string> hashes;
            connection.prepare(neededStatement())->visit(sqlArgs(phone), [&hashes](const RowCursor &row) {
                if (row.isText(0))
                    hashes.emplace(row.text(0));
            });
            return hashes;
        };
        QCoro::Task<std::unordered_set<std::string>> reading
            = database->runOnWorker<std::unordered_set<std::string>>(std::move(job));
        const std::unordered_set<std::string> elsewhere = co_await std::move(reading);
        Json needed = Json::array();
        for (const nlohmann::json &entry : entries) {
            // One entry without a text id fails the whole request, so the phone gets an empty list
            // and no partial answer.
            const auto id = entry.find("id");
            if (id == entry.end() || !id->is_string())
                throw std::runtime_error("an entry of \"files\" has no text \"id\"");
            const std::string &text = id->get_ref<const std::string &>();
            // Request order is kept, and an id listed twice is returned and counted twice.
            if (!elsewhere.contains(text))
                needed.push_back(text);
        }
        log(QStringLiteral("HTTP /needed: %1 file nuovi su %2").arg(needed.size()).arg(entries.size()));
        // Tracking starts only when something is expected to arrive. The size has to be read
        // before the array is moved into the reply below.
        if (!needed.empty())
            part.startPhoneTransferTracking(qint64(needed.size()));
        co_return jsonReply(Json{{"needed", std::move(needed)}});
    } catch (const JsonBoundsError &) {
        // A body beyond the JSON bounds is left to the caller to answer; without this handler it
        // could end as the empty list below, as if the database had failed.
        throw;
    } catch (const std::exception &) {
    }
    co_return jsonError(500, Json{{"needed", Json::array()}});
}

// Tells the phone which files the PC already holds without needing their hashes: a file matches
// when its lower-cased name and its size equal those of a catalogued file with a live copy
// elsewhere. Work goes in batches, so 1,000 entries make three statements of 400, 400 and 200
// entries. The reply maps the phone's own key to the stored hash.
QCoro::Task<ApiReply> CatalogueRoutes::knownByMeta(ApiRequest request)
{
    try {
        QCoro::Task<nlohmann::json> decoding = decodeJsonObjectBody(request);
        const nlohmann::json body = co_await std::move(decoding);
        const nlohmann::json &entries = listOfObjects(body, "files");
        const QString phone = askingPhone(body);
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        // In first-met order, a repeated key replacing its value in place; written as
        // text, since a document looks every key up from the start.
        std::vector<std::pair<std::string, std::string>> known;
        // Position of each key in the list above, so that a repeated key is found without a scan.
        std::unordered_map<std::string, size_t> knownAt;
        const size_t count = entries.size();
        for (size_t start = 0; start < count; start += kMetaBatch) {
            // The last batch may be short, but it is not empty, since the loop ends once start
            // reaches count.
            const size_t end = qMin(count, start + size_t(kMetaBatch));
            QList<qint64> sizes;
            // Equal sizes share one placeholder: sizes 5, 5 and 7 bind only 5 and 7.
            QSet<qint64> seen;
            for (size_t i = start; i < end; ++i) {
                const auto size = entries[i].find("size");
                // An entry without a size still puts 0 into the query. That only widens the
                // lookup, since its probe further down ends in "null" and not in "0".
                qint64 value = 0;
                if (size != entries[i].end()) {
                    // A number with a fraction part, even 12.0, is refused; it would be written
                    // differently from the integer in the lookup key.
                    if (!size->is_number_integer())
                        throw std::runtime_error("\"size\" is not a whole number");
                    value = size->get<qint64>();
                }
                if (!seen.contains(value)) {
                    seen.insert(value);
                    sizes.append(value);
                }
            }
            // Binding order follows the statement: the sizes fill the IN list first, and the phone
            // id goes last, into the EXISTS part.
            SqlArgs args;
            for (const qint64 size : sizes)
                args.emplace_back(size);
            args.emplace_back(phone);
            // The count is that of the distinct sizes, not of the batch, so placeholders and bound
            // values agree.
            const QString sql = knownByMetaStatement(int(sizes.size()));
            // "<lower-cased name>|<size>" → fingerprint; a later row replaces an earlier one.
            std::function<std::unordered_map<std::string, std::string>(SqliteConnection &)> job
                = [sql, args](SqliteConnection &connection) {
                      std::unordered_map<std::string, std::string> lookup;
                      connection.prepare(sql)->visit(args, [&lookup](const RowCursor &row) {
                          if (!row.isText(0))
                              return;
                          // The lookup key is built exactly as the probe is below, name, bar, then
                          // size in decimal; a change to one side alone would stop the matches.
                          std::string key(row.text(1));
                          key.push_back('|');
                          if (row.isInteger(2))
                              appendInteger(key, row.integer(2));
                          else
                              key += "null";
                          lookup.insert_or_assign(std::move(key), std::string(row.text(0)));
                      });
                      return lookup;
                  };
            QCoro::Task<std::unordered_map<std::string, std::string>> reading
                = database->runOnWorker<std::unordered_map<std::string, std::string>>(std::move(job));
            const std::unordered_map<std::string, std::string> lookup = co_await std::move(reading);
            for (size_t i = start; i < end; ++i) {
                const nlohmann::json &entry = entries[i];
                // IMG_1.JPG with size 2048 gives "img_1.jpg|2048", the form of the lookup keys. A
                // missing name counts as empty and leaves just the bar and the size.
                std::string probe = optionalText(entry, "name").value_or(QString()).toLower().toStdString();
                probe.push_back('|');
                const auto size = entry.find("size");
                // An entry without a size never matches: a stored size is never "null".
                probe += size == entry.end() ? std::string("null") : size->dump();
                const auto hit = lookup.find(probe);
                if (hit == lookup.end())
                    continue;
                // The key is demanded only once an entry has matched; an unmatched entry may lack
                // it without failing the request.
                const std::optional<QString> key = optionalText(entry, "key");
                if (!key)
                    throw std::runtime_error("a matched entry has no text \"key\"");
                std::string name = key->toStdString();
                // Replacing the value in place keeps each key single in the JSON object, which is
                // written by hand and has nothing else to catch a repeat.
                if (const auto at = knownAt.find(name); at != knownAt.end()) {
                    known[at->second].second = hit->second;
                } else {
                    // The index must be read before the pair is appended, and the name copied here
                    // before the next line moves it away.
                    knownAt.emplace(name, known.size());
                    known.emplace_back(std::move(name), hit->second);
                }
            }
        }
        log(QStringLiteral("HTTP /known_by_meta: %1 già sul PC su %2").arg(known.size()).arg(count));
        // Two hits give {"known":{"k1":"h1","k2":"h2"}}, and none gives {"known":{}}. Keys come
        // from the phone, so they go through the escaping writer.
        std::string text = "{\"known\":{";
        for (size_t i = 0; i < known.size(); ++i) {
            if (i > 0)
                text.push_back(',');
            appendJsonString(text, known[i].first);
            text.push_back(':');
            appendJsonString(text, known[i].second);
        }
        text += "}}";
        ApiReply reply;
        reply.body = QByteArray::fromStdString(text);
        reply.contentType = "application/json";
        co_return reply;
    } catch (const JsonBoundsError &) {
        throw;
    } catch (const std::exception &) {
    }
    co_return jsonError(500, Json{{"known", Json::object()}});
}

// Sends the hashes that syncedSafeFileHashes() yields. An empty list in a normal reply means there
// are none; after an error the same shape goes out as a server error, which lets the phone tell
// the two apart.
QCoro::Task<ApiReply> CatalogueRoutes::synced(ApiRequest)
{
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        const QStringList hashes = co_await syncedSafeFileHashes(*database);
        log(QStringLiteral("HTTP /synced: invio %1 id (solo file al sicuro)").arg(hashes.size()));
        co_return jsonReply(Json{{"synced", stringList(hashes)}});
    } catch (const std::exception &) {
    }
    co_return jsonError(500, Json{{"synced", Json::array()}});
}

// Lists the volumes table together with two things the database does not hold: whether each volume
// is connected right now, and this PC's Tailscale address.
QCoro::Task<ApiReply> CatalogueRoutes::volumes(ApiRequest)
{
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        const std::vector<ResultRow> rows
            = co_await selectRows(customSelect(*database, QStringLiteral("SELECT * FROM volumes")));
        // Copied once after the rows have arrived, so each volume is judged against the same set
        // of roots.
        const VolumeRootMap roots = host.volumeRoots();
        Json list = Json::array();
        for (const ResultRow &row : rows)
            list.push_back(apiVolumeJson(rowToVolume(row), roots));
        // No address is no error: it goes out as an empty string and the volumes are still sent.
        QCoro::Task<std::optional<QString>> asking = tailscaleAddress(services->interfaces);
        const std::optional<QString> tailscale = co_await std::move(asking);
        co_return jsonReply(
            Json{{"volumes", std::move(list)}, {"tailscale_ip", tailscale.value_or(QString()).toStdString()}});
    } catch (const std::exception &) {
    }
    co_return jsonError(500, Json{{"volumes", Json::array()}});
}

// Lists copies, not files, so a file with three copies gives three rows. Both filters are optional
// and combine with AND; their values are bound, and only fixed text is added to the SQL.
QCoro::Task<ApiReply> CatalogueRoutes::files(ApiRequest request)
{
    const std::optional<QString> search = request.queryValue(QStringLiteral("search"));
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        QString sql = filesStatement();
        SqlArgs args;
        if (const std::optional<QString> volumeId = request.queryValue(QStringLiteral("volumeId"));
            volumeId && !volumeId->isEmpty()) {
            // Appending works because the statement ends in "WHERE 1 = 1". The values must be
            // added in the order of the clauses, volume first and search after it.
            sql += QStringLiteral(" AND fc.volume_id = ?");
            bool whole = false;
            // "12" is bound as the integer 12, while text that is no whole number is bound as it
            // came and not refused.
            const qint64 number = volumeId->toLongLong(&whole);
            if (whole)
                args.emplace_back(number);
            else
                args.emplace_back(*volumeId);
        }
        if (search && !search->isEmpty()) {
            QString text = *search;
            // Either separator gives the same pattern: DCIM\100 is searched as %DCIM/100%.
            text.replace(QLatin1Char('\\'), QLatin1Char('/'));
            sql += QStringLiteral(" AND (mf.name LIKE ? OR fc.path LIKE ?)");
            const QString pattern = QLatin1Char('%') + text + QLatin1Char('%');
            // Bound twice, once for the name and once for the path.
            args.emplace_back(pattern);
            args.emplace_back(pattern);
        }
        // The reply is written on the worker as the rows come, into blocks that go out
        // as they are: 200,000 rows as documents, or one growing text copied on its way
        // out, would cost many times the statement itself.
        std::function<SharedFileList(SqliteConnection &)> job = [sql, args](SqliteConnection &connection) {
            auto list = std::make_shared<FileListText>();
            JsonBlocks text;
            text += "{\"files\":[";
            connection.prepare(sql)->visit(args, [&list, &text](const RowCursor &row) {
                // The increment both counts the row and decides the comma: the first row sees 0
                // and gets none, later rows get one in front.
                if (list->rows++ > 0)
                    text.push_back(',');
                appendFileRow(text, row);
            });
            // The closing brackets must go in before the blocks are taken, so the list is a
            // complete document even with no rows.
            text += "]}";
            list->json = text.take();
            return list;
        };
        QCoro::Task<SharedFileList> listing = database->runOnWorker<SharedFileList>(std::move(job));
        const SharedFileList list = co_await std::move(listing);
        log(QStringLiteral("Search: %1, risultati: %2").arg(search ? *search : QStringLiteral("null")).arg(list->rows));
        ApiReply reply;
        // The pointer is const but what it points at is not, so the blocks move into the reply
        // without a copy.
        reply.bodyBlocks = std::move(list->json);
        reply.contentType = "application/json";
        co_return reply;
    } catch (const std::exception &error) {
        log(QStringLiteral("Files error: ") + QString::fromUtf8(error.what()));
    }
    co_return jsonError(500, Json{{"files", Json::array()}});
}

// At most 200 names in name order. Files that share a name appear once, so the list can be shorter
// than the count that stats() gives.
QCoro::Task<ApiReply> CatalogueRoutes::unsafeNames(ApiRequest)
{
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        const std::vector<ResultRow> rows = co_await selectRows(customSelect(*database,
            QStringLiteral("SELECT DISTINCT mf.name AS name FROM files mf WHERE ") + unsafeMediaCondition()
                + QStringLiteral(" ORDER BY mf.name LIMIT 200")));
        Json names = Json::array();
        for (const ResultRow &row : rows)
            names.push_back(textOrEmpty(row.find(u"name")));
        co_return jsonReply(Json{{"names", std::move(names)}});
    } catch (const std::exception &) {
    }
    co_return jsonError(500, Json{{"names", Json::array()}});
}

// On failure both numbers are 0 but the reply is a server error, which sets it apart from a
// catalogue that is really empty.
QCoro::Task<ApiReply> CatalogueRoutes::stats(ApiRequest)
{
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        const ResultRow total
            = co_await firstRowOf(customSelect(*database, QStringLiteral("SELECT COUNT(*) AS n FROM files")));
        const qint64 unsafe = co_await countUnsafeFiles(*database);
        co_return jsonReply(Json{{"total", readColumn<qint64>(total, u"n")}, {"unsafe", unsafe}});
    } catch (const std::exception &) {
    }
    co_return jsonError(500, Json{{"total", 0}, {"unsafe", 0}});
}

// Counts the rows of both tables and adds whether a scan is running, which tells the reader if the
// numbers may still be changing.
QCoro::Task<ApiReply> CatalogueRoutes::testCounts(ApiRequest)
{
    // Declared outside the try because the exception ends with its handler, while the reply that
    // carries its text is made afterwards.
    QString failure;
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        const ResultRow files
            = co_await firstRowOf(customSelect(*database, QStringLiteral("SELECT COUNT(*) AS n FROM files")));
        const ResultRow copies
            = co_await firstRowOf(customSelect(*database, QStringLiteral("SELECT COUNT(*) AS n FROM copies")));
        co_return jsonReply(Json{{"files", readColumn<qint64>(files, u"n")},
            {"copies", readColumn<qint64>(copies, u"n")}, {"scanning", host.scanning()}});
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    co_return jsonError(500, Json{{"error", failure.toStdString()}});
}

QCoro::Task<ApiReply> CatalogueRoutes::testTriggerScan(ApiRequest)
{
    // A running scan is left alone and reported as the reason. No co_await stands between this
    // check and the start, so no other task on the same thread can begin a scan in between.
    if (host.scanning())
        co_return jsonReply(Json{{"started", false}, {"reason", "already_scanning"}});
    host.startRescanAllVolumes();
    co_return jsonReply(Json{{"started", true}});
}

// Gives for each hash the number of places that hold it. A failed read still gives a normal reply,
// with an empty object.
QCoro::Task<ApiReply> CatalogueRoutes::safety(ApiRequest)
{
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        // COUNT(DISTINCT) skips NULL, so the CASE adds one place for copies without a volume,
        // however many there are. Copies on volumes 3, 3 and 7 plus two without a volume give 2 +
        // 1 = 3. The inner join leaves out files that have no copy at all.
        const std::vector<ResultRow> rows = co_await selectRows(customSelect(*database,
            QStringLiteral("SELECT mf.hash AS hash, COUNT(DISTINCT fc.volume_id) + MAX(CASE WHEN fc.volume_id "
                           "IS NULL THEN 1 ELSE 0 END) AS copies FROM files mf JOIN copies fc ON "
                           "fc.file_id = mf.id GROUP BY mf.hash")));
        // The hashes are distinct (grouped), so the object is written as text.
        std::string text = "{\"safety\":{";
        QStringList sample;
        for (const ResultRow &row : rows) {
            const QString hash = readColumn<QString>(row, u"hash");
            const qint64 copies = readOptionalColumn<qint64>(row, u"copies").value_or(0);
            // The log gets only the first three rows, with hashes cut to 8 characters.
            if (sample.size() < 3)
                sample << QStringLiteral("hash=%1 copies=%2").arg(hash.left(8)).arg(copies);
            // The text ends in an opening brace only before the first entry; after that it ends in
            // the digits of a count, so a comma is due.
            if (text.back() != '{')
                text.push_back(',');
            appendJsonString(text, hash.toStdString());
            text.push_back(':');
            appendInteger(text, copies);
        }
        text += "}}";
        log(QStringLiteral("Safety sample: [") + sample.join(QStringLiteral(", ")) + QStringLiteral("]"));
        ApiReply reply;
        reply.body = QByteArray::fromStdString(text);
        reply.contentType = "application/json";
        co_return reply;
    } catch (const std::exception &) {
    }
    co_return jsonError(200, Json{{"safety", Json::object()}});
}

// The answer is the later of two moments: the newest upload in the copies table and the stored
// handshake. With upload 100 and handshake 250 the phone gets 250. Where neither is known, and
// also after an error, it gets 0 in a normal reply.
QCoro::Task<ApiReply> CatalogueRoutes::lastSync(ApiRequest request)
{
    try {
        const QString id = request.queryValue(QStringLiteral("device_id")).value_or(QString());
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        // MAX without GROUP BY returns one row even when nothing matches, with NULL in it, which
        // the next step turns into 0. Rows stored under "android" count for whichever phone asks.
        const ResultRow row = co_await firstRowOf(customSelect(*database,
            QStringLiteral("SELECT MAX(uploaded_at) AS upload FROM copies WHERE device_id = ? OR device_id = ?"),
            variables(sqlArgs(id, QStringLiteral("android")))));
        const qint64 upload = readOptionalColumn<qint64>(row, u"upload").value_or(0);
        const std::optional<QString> stored = co_await settingsGet(*database, settingsKey::lastSyncHandshake, id);
        // A setting that is absent or does not parse counts as 0, so the upload time decides
        // alone.
        const qint64 handshake = parseIntSetting(stored).value_or(0);
        const qint64 last = qMax(upload, handshake);
        log(QStringLiteral("last_sync per %1: %2 (upload=%3, handshake=%4)")
                .arg(id)
                .arg(last)
                .arg(upload)
                .arg(handshake));
        co_return jsonReply(Json{{"last_sync", last}});
    } catch (const std::exception &) {
    }
    co_return jsonError(200, Json{{"last_sync", 0}});
}

// Stores the name a phone gives itself. The reply is the same empty object whether the name was
// stored, skipped or failed to be written; only a bounds error gets out.
QCoro::Task<ApiReply> CatalogueRoutes::updateDevice(ApiRequest request)
{
    try {
        QCoro::Task<nlohmann::json> decoding = decodeJsonObjectBody(request);
        const nlohmann::json body = co_await std::move(decoding);
        const auto name = body.find("device_name");
        // Stored under the phone whose credentials the gate checked, never a header
        // the router did not verify.
        const QString device = request.verifiedDeviceId.value_or(QString());
        // The order of the tests matters: the name may be read as a string only after it is known
        // to exist and to be one. An empty name or a request without a verified device changes
        // nothing.
        if (name != body.end() && name->is_string() && !name->get_ref<const std::string &>().empty()
            && !device.isEmpty()) {
            const QString text = QString::fromStdString(name->get<std::string>());
            std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
            co_await settingsSet(*database, settingsKey::deviceName, text, device);
            log(QStringLiteral("[Device] Nome aggiornato: ") + device + QStringLiteral(" → ") + text);
        }
    } catch (const JsonBoundsError &) {
        throw;
    } catch (const std::exception &) {
    }
    ApiReply reply = jsonReply(Json::object());
    co_return reply;
}

// Takes the phone's OTG keys in two steps: the keys go to storeOtgKeys(), then the table records
// which serials are held and since when.
QCoro::Task<ApiReply> CatalogueRoutes::otgKeys(ApiRequest request)
{
    QString failure;
    try {
        QCoro::Task<nlohmann::json> decoding = decodeJsonObjectBody(request);
        const nlohmann::json body = co_await std::move(decoding);
        const nlohmann::json &keys = listOfObjects(body, "keys");
        // Read once, so the rows of one request share the same time.
        const qint64 now = clock().epochMs();
        const QString supportFolder = co_await appSupportDir();
        QList<OtgKey> given;
        for (const nlohmann::json &entry : keys) {
            // An entry with a missing or empty serial or key is skipped, but one of the wrong type
            // throws. The loop ends before anything is stored, so such a request leaves no
            // half-stored batch.
            const QString serial = optionalText(entry, "serial").value_or(QString());
            const QString key = optionalText(entry, "key_b64").value_or(QString());
            if (!serial.isEmpty() && !key.isEmpty())
                given << OtgKey{serial, key};
        }
        // The keys file is read and written once, and the rows go in one transaction:
        // a key at a time made each key cost as much as all the keys before it.
        QCoro::Task<> storing = storeOtgKeys(services->secrets, supportFolder, given, services->keyFileWriter);
        // Awaited before the rows are written: if storing throws, no row claims a key that was not
        // kept.
        co_await std::move(storing);
        if (!given.isEmpty()) {
            std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
            QStringList serials;
            for (const OtgKey &key : std::as_const(given))
                serials << key.serial;
            std::function<void(SqliteConnection &)> job = [serials, now](SqliteConnection &connection) {
                // Prepared once and run for each serial. REPLACE acts where a uniqueness rule on
                // the table is hit, so a serial sent again then gets a fresh row in place of the
                // old one.
                const std::shared_ptr<PreparedStatement> insert = connection.prepare(
                    QStringLiteral("INSERT OR REPLACE INTO otg_keys (serial, key_b64, updated_at) VALUES (?, ?, ?)"));
                for (const QString &serial : serials)
                    insert->run(sqlArgs(serial, QString(), now));
            };
            co_await runBulkTransaction<void>(*database, std::move(job));
        }
        // Counts the entries received, including those skipped for an empty field.
        log(QStringLiteral("[PC] chiavi OTG ricevute: %1").arg(keys.size()));
        co_return jsonReply(Json{{"ok", true}});
    } catch (const JsonBoundsError &) {
        throw;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    co_return jsonError(500, Json{{"error", failure.toStdString()}});
}

// Sends the hashes from safeFileHashes(). A failure goes out as the bare error text, not wrapped
// in a JSON object as in the other handlers.
QCoro::Task<ApiReply> CatalogueRoutes::safeStatus(ApiRequest)
{
    QString failure;
    try {
        std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
        const QStringList hashes = co_await safeFileHashes(*database);
        log(QStringLiteral("safe_status: %1 file sicuri (≥2 copie, con backup)").arg(hashes.size()));
        co_return jsonReply(Json{{"safe_ids", stringList(hashes)}});
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    co_return serverErrorReply(failure.toUtf8());
}

} // namespace

// One value is bound, the asking phone's id. The shared condition names the table alias fc, so the
// copies must be joined under that alias, and DISTINCT folds a file's several copies into one
// hash.
QString neededStatement()
{
    return QStringLiteral("SELECT DISTINCT mf.hash AS hash FROM files mf JOIN copies fc ON fc.file_id = mf.id WHERE ")
        + kLiveCopyElsewhere;
}

// Expects sizeCount + 1 bound values: a count of 3 gives "IN (?, ?, ?)" and one more placeholder
// for the phone id in the EXISTS part.
QString knownByMetaStatement(int sizeCount)
{
    // One placeholder per size; the sizes themselves are only bound.
    QStringList marks;
    for (int i = 0; i < sizeCount; ++i)
        marks << QStringLiteral("?");
    // EXISTS yields a file once however many live copies it has, where a join would repeat it for
    // each copy. The column order, hash, name, size, is what knownByMeta() reads by position.
    return QStringLiteral("SELECT mf.hash AS hash, LOWER(mf.name) AS lname, mf.size AS size FROM files mf "
                          "WHERE mf.size IN (")
        + marks.join(QStringLiteral(", "))
        + QStringLiteral(") AND EXISTS (SELECT 1 FROM copies fc WHERE fc.file_id = mf.id AND ") + kLiveCopyElsewhere
        + QStringLiteral(")");
}

// One row per copy. The WITH part supplies cc, the copy count and safety flag by file; the left
// joins keep copies that have no volume or no cc row, with 0 in place of the missing numbers.
// dir() is not an SQLite built-in, so the connection has to provide it. The closing "1 = 1" lets
// files() append its filters.
QString filesStatement()
{
    return QStringLiteral("WITH ") + safetyByFile()
        + QStringLiteral(" SELECT fc.id AS id, mf.hash AS fileHash, mf.name AS name, fc.path AS path, "
                         "dir(fc.path) AS folder, mf.size AS size, mf.media_type AS mediaType, fc.status AS status, "
                         "fc.volume_id AS volumeId, mf.created_at AS created_at, mf.description AS description, "
                         "COALESCE(cc.copies, 0) AS copies, COALESCE(cc.is_safe, 0) AS is_safe, v.alias AS volAlias, "
                         "v.label AS volLabel FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                         "LEFT JOIN volumes v ON v.id = fc.volume_id LEFT JOIN cc ON cc.file_id = mf.id WHERE 1 = 1");
}

// Builds the same object as appendFileRow(), but from a row read by column name. The two must
// change together; insertion order is kept by the ordered document, so the keys also come out in
// the same order.
Json apiFileRowJson(const ResultRow &row)
{
    const SqlValue *mediaType = row.find(u"mediaType");
    const SqlValue *status = row.find(u"status");
    const SqlValue *copies = row.find(u"copies");
    const SqlValue *isSafe = row.find(u"is_safe");
    Json out = Json::object();
    out["id"] = integerOrNull(row.find(u"id"));
    out["fileHash"] = textOrEmpty(row.find(u"fileHash"));
    out["name"] = textOrEmpty(row.find(u"name"));
    out["path"] = textOrEmpty(row.find(u"path"));
    out["folder"] = textOrEmpty(row.find(u"folder"));
    out["size"] = integerOrNull(row.find(u"size"));
    out["mediaType"] = mediaTypeName(optionalInteger(mediaType)).toStdString();
    out["status"] = copyStatusName(optionalInteger(status)).toStdString();
    out["volumeId"] = integerOrNull(row.find(u"volumeId"));
    out["created_at"] = integerOrNull(row.find(u"created_at"));
    out["description"] = textOrEmpty(row.find(u"description"));
    // Without a usable count the row says 0 and not null, as in the streamed version.
    out["copies"] = optionalInteger(copies).value_or(0);
    out["is_safe"] = optionalInteger(isSafe).value_or(0) == 1 ? 1 : 0;
    out["volAlias"] = textOrEmpty(row.find(u"volAlias"));
    out["volLabel"] = textOrEmpty(row.find(u"volLabel"));
    out["devAlias"] = "";
    out["devName"] = "";
    return out;
}

// Absent values stay null here, the alias included, whereas a file row gives its volume alias as
// an empty string.
Json apiVolumeJson(const Volume &volume, const VolumeRootMap &volumeRoots)
{
    auto optional = [](const std::optional<qint64> &value) { return value ? Json(*value) : Json(nullptr); };
    Json out = Json::object();
    out["id"] = volume.id;
    out["label"] = volume.label.toStdString();
    out["alias"] = volume.alias ? Json(volume.alias->toStdString()) : Json(nullptr);
    out["type"] = volume.type;
    out["rootPath"] = volume.rootPath.toStdString();
    out["lastSeen"] = optional(volume.lastSeen);
    out["totalSize"] = optional(volume.totalSize);
    out["freeSize"] = optional(volume.freeSize);
    out["isBackup"] = volume.isBackup;
    // Not a stored column: a volume counts as connected when the map has an entry for its id,
    // whatever path that entry holds.
    out["connected"] = volumeRoots.contains(volume.id);
    return out;
}

// Finds the address on a pool thread, so that listing the interfaces does not hold up the calling
// one. A missing lister, a failed listing and no matching interface all give none.
QCoro::Task<std::optional<QString>> tailscaleAddress(std::shared_ptr<const InterfaceLister> lister)
{
    if (!lister)
        co_return std::nullopt;
    // The lambda holds its own share of the lister, which therefore lives until the listing ends,
    // even if the awaiting coroutine is gone by then.
    QFuture<std::optional<QString>> listing = QtConcurrent::run([lister]() -> std::optional<QString> {
        const std::optional<QList<NetworkInterfaceInfo>> interfaces = lister->interfaces();
        if (!interfaces)
            return std::nullopt;
        for (const NetworkInterfaceInfo &info : *interfaces) {
            // Matches any name containing the word in any case, such as "Tailscale" or
            // "tailscale0". The first match decides: if it has no IPv4 address the answer is none,
            // and later interfaces are not tried.
            if (info.name.toLower().contains(QLatin1String("tailscale")))
                return info.ipv4Addresses.isEmpty() ? std::nullopt
                                                    : std::optional(info.ipv4Addresses.first().toString());
        }
        return std::nullopt;
    });
    const std::optional<QString> address = co_await listing;
    co_return address;
}

void installCatalogueRoutes(
    ApiRouter &router, PhoneHost &host, PhonePart &part, std::shared_ptr<CatalogueRouteServices> services)
{
    // Shared by the slots below, so the object lives as long as any one of them does.
    auto routes = std::make_shared<CatalogueRoutes>(host, part, std::move(services));
    using Member = QCoro::Task<ApiReply> (CatalogueRoutes::*)(ApiRequest);
    const std::pair<ApiRoute, Member> table[] = {
        {ApiRoute::Needed, &CatalogueRoutes::needed},
        {ApiRoute::KnownByMeta, &CatalogueRoutes::knownByMeta},
        {ApiRoute::Synced, &CatalogueRoutes::synced},
        {ApiRoute::Volumes, &CatalogueRoutes::volumes},
        {ApiRoute::Files, &CatalogueRoutes::files},
        {ApiRoute::UnsafeNames, &CatalogueRoutes::unsafeNames},
        {ApiRoute::Stats, &CatalogueRoutes::stats},
        {ApiRoute::TestCounts, &CatalogueRoutes::testCounts},
        {ApiRoute::TestTriggerScan, &CatalogueRoutes::testTriggerScan},
        {ApiRoute::Safety, &CatalogueRoutes::safety},
        {ApiRoute::LastSync, &CatalogueRoutes::lastSync},
        {ApiRoute::UpdateDevice, &CatalogueRoutes::updateDevice},
        {ApiRoute::OtgKeys, &CatalogueRoutes::otgKeys},
        {ApiRoute::SafeStatus, &CatalogueRoutes::safeStatus},
    };
    // The lambda is no coroutine itself; it only starts one. The member's frame holds a bare
    // "this", so at least one slot must stay in place until the task has finished.
    for (const auto &[route, member] : table)
        router.setSlot(route, [routes, member](ApiRequest request) { return ((*routes).*member)(std::move(request)); });
}

} // namespace corvanta
