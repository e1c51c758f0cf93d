// The last merge request's reply: the computer's catalogue as the phone lists it.
#include "phone/merge_reply.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "catalogue/sqlite_connection.h"
#include "phone/api_types.h"
#include "phone/json_blocks.h"
#include "phone/merge_host.h"
#include "phone/phone_host.h"
#include "phone/phone_part.h"
#include "platform/clock.h"
#include "safety/safety_rule.h"

namespace corvanta {

namespace {

using Json = nlohmann::ordered_json;

// Gives a value only when the column exists and holds an integer. A missing column, a NULL, a real
// or a text all give nothing, and the caller picks the default.
std::optional<qint64> integerOf(const SqlValue *value)
{
    return value && value->isInteger() ? std::optional(value->integer()) : std::nullopt;
}

// Same rule for texts: a number is not converted, so a column of another type reads as if it were
// NULL.
std::optional<QString> textOf(const SqlValue *value)
{
    return value && value->isText() ? std::optional(value->text()) : std::nullopt;
}

// Whole numbers are widened to double, so a stored 45 is written as 45.0 like any other
// coordinate. Anything that is not a number becomes JSON null, which keeps "no position" apart
// from 0.
Json numberOrNull(const SqlValue *value)
{
    if (value && value->isReal())
        return value->real();
    if (value && value->isInteger())
        return double(value->integer());
    return nullptr;
}

// Keeps volumeId, status and deviceId optional, because an empty volumeId later selects the device
// form of the copy. Texts that are NULL become empty instead.
ReplyCopy replyCopyOf(const ResultRow &row)
{
    ReplyCopy copy;
    copy.volumeId = integerOf(row.find(u"volume_id"));
    copy.volumeLabel = textOf(row.find(u"label")).value_or(QString());
    copy.serialNumber = textOf(row.find(u"serial_number")).value_or(QString());
    copy.path = textOf(row.find(u"path")).value_or(QString());
    copy.status = integerOf(row.find(u"status"));
    copy.deviceId = textOf(row.find(u"device_id"));
    return copy;
}

using CopiesByHash = QHash<QString, std::vector<ReplyCopy>>;

// Everything the reply is built from, gathered by buildMergeReply one query at a time. It is held
// by a shared pointer so the encoding thread can use it too. encodeReply empties files and copies
// on the way, so one ReplyData can be encoded only once.
struct ReplyData {
    MergeReplyInput input;
    bool scanning = false;
    std::vector<ResultRow> files;
    std::vector<ResultRow> tags;
    QStringList safeIds;
    CopiesByHash copies;
    qint64 copyCount = 0;
    QHash<QString, QString> deviceNames;
    std::vector<ResultRow> volumes;
    QStringList pending;
    std::vector<ResultRow> vanished;
};

// What the encoding thread hands back: the text in blocks, its length in bytes and the number of
// files written, the last two for the log.
struct Encoded {
    QList<SharedBytes> blocks;
    qint64 size = 0;
    qsizetype files = 0;
};

// dump() without arguments prints no spaces or line breaks, which matches the literal pieces
// encodeReply writes around it.
void appendJson(JsonBlocks &text, const Json &value)
{
    text += value.dump();
}

// Each item goes through Json so that quotes, backslashes and control characters are escaped. An
// empty list gives "[]".
void appendTextList(JsonBlocks &text, const QStringList &items)
{
    text.push_back('[');
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            text.push_back(',');
        appendJson(text, Json(items[i].toStdString()));
    }
    text.push_back(']');
}

// The reply's text as one document would print it, written a file at a time: no
// document of the whole catalogue is ever held.
Encoded encodeReply(ReplyData &data)
{
    // A set, because membership is asked once per file; the list itself is still needed in its own
    // order for "safe_ids".
    const QSet<QString> safe(data.safeIds.begin(), data.safeIds.end());
    JsonBlocks text;
    text += R"({"status":"ok")";
    // The key is left out, not set to false, when the phone did not announce support.
    if (data.input.supportsDeviceCopies)
        text += R"(,"device_copies":true)";
    text += data.scanning ? R"(,"scan_in_progress":true)" : R"(,"scan_in_progress":false)";
    text += R"(,"pc_files":[)";
    qsizetype fileCount = 0;
    for (const ResultRow &row : data.files) {
        const QString hash = textOf(row.find(u"hash")).value_or(QString());
        Json listed = Json::array();
        // A file without copies still gets its entry, with an empty "file_copies" list.
        if (const auto found = data.copies.constFind(hash); found != data.copies.constEnd()) {
            for (const ReplyCopy &copy : *found) {
                // Copies keep their table order; the ones this phone should not see are dropped
                // here and not in the query.
                if (isCopyForPhone(copy, data.input))
                    listed.push_back(deviceCopyJson(copy, data.deviceNames));
            }
        }
        // fileCount both decides the comma and is the total reported in the log, so it must grow
        // once for each file written.
        if (fileCount++ > 0)
            text.push_back(',');
        appendJson(text, pcFileJson(row, safe.contains(hash), std::move(listed)));
    }
    // The rows and copies are dropped as soon as their text exists, so they do not sit in memory
    // beside the rest of the reply.
    data.files = {};
    data.copies = {};
    text += R"(],"pc_tags":[)";
    bool first = true;
    for (const ResultRow &row : data.tags) {
        // exchange returns the old value: true for the first tag, so no comma, and false from then
        // on.
        if (!std::exchange(first, false))
            text.push_back(',');
        appendJson(text,
            Json{{"file_id", textOf(row.find(u"file_id")).value_or(QString()).toStdString()},
                {"tag", textOf(row.find(u"tag")).value_or(QString()).toStdString()}});
    }
    text += R"(],"safe_ids":)";
    appendTextList(text, data.safeIds);
    // Keyed by serial number. When two volumes share one, the row with the higher id wins, since
    // the select orders by id and the later assignment replaces the earlier. A volume without a
    // last_seen gets 0.
    Json seen = Json::object();
    for (const ResultRow &row : data.volumes)
        seen[textOf(row.find(u"serial_number")).value_or(QString()).toStdString()]
            = integerOf(row.find(u"last_seen")).value_or(0);
    text += R"(,"otg_last_seen":)";
    appendJson(text, seen);
    text += R"(,"pending_deletions":)";
    appendTextList(text, data.pending);
    text += R"(,"vanished_hashes":[)";
    // The tag loop may have left this false; without the reset the list would open with a comma.
    first = true;
    for (const ResultRow &row : data.vanished) {
        if (!std::exchange(first, false))
            text.push_back(',');
        appendJson(text, Json(textOf(row.find(u"hash")).value_or(QString()).toStdString()));
    }
    text += "]}";
    Encoded out;
    // The size is read before take() hands the blocks over.
    out.size = text.size();
    out.blocks = text.take();
    out.files = fileCount;
    return out;
}

// Runs on the catalogue's worker: every copy, grouped by its file's fingerprint in
// table order, read a row at a time.
CopiesByHash readCopiesByHash(SqliteConnection &db, qint64 *count)
{
    // Grouping by fingerprint lets encodeReply find a file's copies with one lookup instead of a
    // query per file.
    CopiesByHash out;
    // Labels and serials repeat on every copy of a volume: one text each.
    QHash<QString, QString> shared;
    // QString shares its buffer between copies, so returning the stored text makes equal texts use
    // one buffer. With 1,000 copies on a volume labelled "Backup", the 1,000 label texts read from
    // the rows are replaced by references to the first.
    const auto share = [&shared](const QString &value) {
        auto found = shared.constFind(value);
        if (found == shared.constEnd())
            found = shared.insert(value, value);
        return *found;
    };
    // The inner join leaves out copies whose file row is gone. The left join keeps copies without
    // a volume, which are the ones held by devices.
    db.prepare(QStringLiteral(
                   "SELECT mf.hash AS hash, fc.path AS path, fc.status AS status, fc.volume_id AS volume_id, "
                   "fc.device_id AS device_id, v.label AS label, v.serial_number AS serial_number, v.device_id AS "
                   "volume_device_id FROM copies fc JOIN files mf ON mf.id = fc.file_id LEFT JOIN volumes v ON "
                   "v.id = fc.volume_id ORDER BY fc.id"))
        ->forEach({}, [&](const ResultRow &row) {
            ReplyCopy copy = replyCopyOf(row);
            copy.volumeLabel = share(copy.volumeLabel);
            copy.serialNumber = share(copy.serialNumber);
            if (copy.deviceId)
                copy.deviceId = share(*copy.deviceId);
            out[textOf(row.find(u"hash")).value_or(QString())].push_back(std::move(copy));
            // Counts every row read, including copies that isCopyForPhone later leaves out of the
            // reply.
            ++*count;
        });
    return out;
}

// The one bound value for a select with a single placeholder.
std::vector<SqlVariable> textVariable(const QString &text)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withString(text));
    return out;
}

// Logs how many copies each volume or device holds. Any standard exception is caught and logged,
// because the reply is already encoded when this runs and a failed diagnostic must not lose it.
QCoro::Task<> logCopyDiagnostics(const SqlExecutor &catalogue)
{
    try {
        // Groups by volume label, or by "device:" and the device id when there is no label.
        // Volumes with the same label are therefore counted together, and MAX shows just one of
        // their serial numbers.
        const std::vector<ResultRow> groups = co_await selectRows(customSelect(catalogue,
            QStringLiteral("SELECT COALESCE(v.label, 'device:' || fc.device_id) AS grp, MAX(v.serial_number) AS sn, "
                           "COUNT(*) AS n FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id GROUP BY grp "
                           "ORDER BY n DESC")));
        QStringList parts;
        for (const ResultRow &row : groups) {
            QString part = textOf(row.find(u"grp")).value_or(QString());
            const QString serial = textOf(row.find(u"sn")).value_or(QString());
            if (!serial.isEmpty())
                part += QStringLiteral(" [sn:%1]").arg(serial);
            // A volume "Backup" with serial AB12 and 340 copies is logged as "Backup
            // [sn:AB12]=340".
            parts << part + QLatin1Char('=') + QString::number(integerOf(row.find(u"n")).value_or(0));
        }
        log(QStringLiteral("[MERGE] copie per volume/dispositivo: ") + parts.join(QStringLiteral(", ")));
    } catch (const std::exception &error) {
        log(QStringLiteral("[MERGE] diagnostica copie per volume fallita: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace

// The path decides most of the entry: it is NULL when the file has no volume copy, and then folder
// is empty and status is "missing". The object keeps insertion order, so the order of these
// assignments is the order of the keys in the reply.
Json pcFileJson(const ResultRow &row, bool safe, Json fileCopies)
{
    const std::optional<QString> path = textOf(row.find(u"path"));
    Json out = Json::object();
    out["id"] = textOf(row.find(u"hash")).value_or(QString()).toStdString();
    out["name"] = textOf(row.find(u"name")).value_or(QString()).toStdString();
    out["lat"] = numberOrNull(row.find(u"lat"));
    out["lng"] = numberOrNull(row.find(u"lng"));
    out["media_type"] = mediaTypeName(integerOf(row.find(u"media_type"))).toStdString();
    const std::optional<qint64> created = integerOf(row.find(u"created_at"));
    // An unknown date stays null, whereas an unknown size below becomes 0.
    out["created_at"] = created ? Json(*created) : Json(nullptr);
    out["size"] = integerOf(row.find(u"size")).value_or(0);
    out["file_description"] = textOf(row.find(u"description")).value_or(QString()).toStdString();
    out["path"] = path.value_or(QString()).toStdString();
    out["folder"] = path ? textOf(row.find(u"folder")).value_or(QString()).toStdString() : std::string();
    // The missing path is tested first, so a file without a volume copy is "missing" even when
    // `safe` is true. With a path, true gives "ok" and false gives "local".
    out["status"] = !path ? "missing" : safe ? "ok" : "local";
    out["copies"] = integerOf(row.find(u"copies")).value_or(0);
    out["file_copies"] = std::move(fileCopies);
    return out;
}

// Volume copies go to every phone. A device copy goes only to a phone that supports them, and not
// when it is that phone's own: for a request from "A", a copy on "A" is left out and one on "B" is
// listed. A copy with neither volume nor device is left out.
bool isCopyForPhone(const ReplyCopy &copy, const MergeReplyInput &input)
{
    if (copy.volumeId)
        return true;
    return input.supportsDeviceCopies && copy.deviceId && *copy.deviceId != input.device;
}

// The volumeId picks the form. Both forms share their main keys, so a reader can treat them alike,
// but only the device form carries "is_device".
Json deviceCopyJson(const ReplyCopy &copy, const QHash<QString, QString> &deviceNames)
{
    const Json device = copy.deviceId ? Json(copy.deviceId->toStdString()) : Json(nullptr);
    const std::string status = copyStatusName(copy.status).toStdString();
    Json out = Json::object();
    if (copy.volumeId) {
        out["volume_id"] = *copy.volumeId;
        out["volume_label"] = copy.volumeLabel.toStdString();
        out["serial_number"] = copy.serialNumber.toStdString();
        out["path"] = copy.path.toStdString();
        out["status"] = status;
        out["device_id"] = device;
        return out;
    }
    const QString id = copy.deviceId.value_or(QString());
    // An id without a stored name gives an empty text here, so it takes the same fallback as a
    // name stored empty.
    QString label = deviceNames.value(id);
    if (label.isEmpty())
        label = id == QLatin1String("ICLOUD") ? QStringLiteral("iCloud Foto") : id;
    out["volume_id"] = nullptr;
    out["volume_label"] = label.toStdString();
    // Device copies have no volume serial, so one is formed from the id: "B7" becomes "DEV-B7".
    out["serial_number"] = (QStringLiteral("DEV-") + id).toStdString();
    out["device_id"] = device;
    out["path"] = copy.path.toStdString();
    out["status"] = status;
    out["is_device"] = true;
    return out;
}

// Reads the catalogue step by step, encodes it on another thread and returns the finished text.
// host, merge and part are references and must outlive the coroutine; input is taken by value so
// that it survives the suspensions. Throws when no catalogue is open, and a failing query ends the
// whole reply.
QCoro::Task<MergeReplyText> buildMergeReply(PhoneHost &host, MergeHost &merge, PhonePart &part, MergeReplyInput input)
{
    // Holding the pointer for the whole coroutine keeps the database object alive across every
    // co_await below.
    const std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        throw std::runtime_error("catalogue not open");
    const SqlExecutor &catalogue = *database;
    auto data = std::make_shared<ReplyData>();
    data->input = input;
    // Taken once at the start, so "scan_in_progress" describes the moment the reading began.
    data->scanning = host.scanning();

    log(QStringLiteral("[MERGE] step1: query pcFiles (lastSyncTs=0, deletedIds=%1)").arg(input.deletedIds));
    // The newest volume copy of each file (any status); messaging-app folders stay out.
    data->files = co_await selectRows(customSelect(catalogue,
        QStringLiteral("SELECT mf.hash AS hash, mf.name AS name, mf.lat AS lat, mf.lng AS lng, mf.media_type AS "
                       "media_type, mf.created_at AS created_at, mf.size AS size, mf.description AS description, "
                       "nv.path AS path, dir(nv.path) AS folder, ")
            + locationCount()
            + QStringLiteral(" FROM files mf LEFT JOIN copies nv ON nv.id = (SELECT MAX(c.id) FROM copies c WHERE "
                             "c.file_id = mf.id AND c.volume_id IS NOT NULL) WHERE NOT (COALESCE(nv.path, '') LIKE "
                             "'%\\WhatsApp\\%' OR COALESCE(nv.path, '') LIKE '%/WhatsApp/%' OR COALESCE(nv.path, '') "
                             "LIKE '%com.whatsapp%')")));
    log(QStringLiteral("[MERGE] step2: pcFiles=%1 righe, query pcTags").arg(data->files.size()));
    data->tags = co_await selectRows(customSelect(
        catalogue, QStringLiteral("SELECT mf.hash as file_id, t.tag FROM tags t JOIN files mf ON mf.id = t.file_id")));
    log(QStringLiteral("[MERGE] step3: pcTags=%1, query safeRows").arg(data->tags.size()));
    data->safeIds = co_await safeFileHashes(catalogue);
    log(QStringLiteral("[MERGE] step4: safeIds=%1, query allCopies").arg(data->safeIds.size()));
    // The copies are grouped on the worker while they are read, so no list of all raw rows is
    // built first.
    QCoro::Task<std::pair<CopiesByHash, qint64>> readingCopies
        = catalogue.runOnWorker<std::pair<CopiesByHash, qint64>>([](SqliteConnection &db) {
              qint64 count = 0;
              CopiesByHash copies = readCopiesByHash(db, &count);
              return std::make_pair(std::move(copies), count);
          });
    std::tie(data->copies, data->copyCount) = co_await std::move(readingCopies);
    // Names are used only in the device form, which isCopyForPhone admits only for phones with
    // this support, so other phones skip the query.
    if (input.supportsDeviceCopies) {
        const std::vector<ResultRow> names = co_await selectRows(
            customSelect(catalogue, QStringLiteral("SELECT device_id, value FROM settings WHERE key = ?"),
                textVariable(settingsKey::deviceName)));
        for (const ResultRow &row : names)
            data->deviceNames.insert(
                textOf(row.find(u"device_id")).value_or(QString()), textOf(row.find(u"value")).value_or(QString()));
    }
    log(QStringLiteral("[MERGE] step5: allCopies=%1, build response").arg(data->copyCount));

    // Pins and video positions follow the merge without holding the reply back.
    QPointer<QObject> context(host.context());
    MergeHost *mergeHost = &merge;
    PhoneHost *phoneHost = &host;
    // A zero timer runs once control is back in the event loop. The lambda checks again that the
    // context and the home still exist, since either may have gone by then.
    QTimer::singleShot(0, host.context(), [context, phoneHost, mergeHost] {
        if (!context || !phoneHost->homeExists())
            return;
        runDetached(phoneHost->refreshPins());
        mergeHost->startReadVideoLocations();
    });

    // Volumes without a serial are left out, as the serial is the key in "otg_last_seen".
    data->volumes = co_await selectRows(customSelect(catalogue,
        QStringLiteral("SELECT serial_number, last_seen FROM volumes WHERE serial_number IS NOT NULL AND "
                       "serial_number != '' ORDER BY id")));
    MergeReplyText out;
    // The clock must be read before the list is requested. A deletion that becomes pending during
    // the read then falls at or after this time and cannot be mistaken for one the list already
    // covered.
    out.pendingListReadAt = clock().epochMs();
    QCoro::Task<QStringList> listing = merge.listPendingDeletions();
    data->pending = co_await std::move(listing);
    data->vanished
        = co_await selectRows(customSelect(catalogue, QStringLiteral("SELECT hash FROM vanished_file_hashes")));

    log(QStringLiteral("[MERGE] step6: compute jsonEncode..."));
    // Encoding a large catalogue takes long, so it runs in Qt's thread pool. The lambda holds its
    // own reference to the data, and this coroutine must not touch the data until the future is
    // done, because encodeReply changes it without a lock.
    QFuture<Encoded> encoding = QtConcurrent::run([data] { return encodeReply(*data); });
    Encoded encoded = co_await encoding;
    // Gives up this coroutine's hold on the rows before the next query starts.
    data.reset();
    co_await logCopyDiagnostics(catalogue);
    log(QStringLiteral("[MERGE] step7: risposta pronta, %1 byte — %2 file inviati al telefono")
            .arg(encoded.size)
            .arg(encoded.files));
    PhonePart *phone = &part;
    // Queued in the same way, so the redraw does not run inside this coroutine.
    QTimer::singleShot(0, host.context(), [phone] { phone->afterMergeRedraw(); });
    out.blocks = std::move(encoded.blocks);
    co_return out;
}

} // namespace corvanta
