// Placing files by a click on the map: one file, a folder, and the group placements
// offered afterwards with their undo. Only the catalogue's positions change.
#include <QDateTime>

#include <algorithm>
#include <stdexcept>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/detached.h"
#include "map/geotag.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "map/map_pins.h"
#include "map/page_call.h"
#include "platform/platform_paths.h"
#include "texts/localization_scope.h"

namespace corvanta {

namespace {

constexpr qint64 kPanelAppearsMs = 400;
constexpr qint64 kNoticeMs = 4000;
constexpr qint64 kGroupNoticeMs = 8000;
// Arguments per statement of the undo, well below any connection's variable limit.
constexpr qsizetype kUndoChunk = 500;

// What a placement needs to build its pin. The path is empty when the file has no live copy.
struct PlacedFile {
    QString hash;
    QString name;
    QString path;
};

// Adapts the arguments of a BoundStatement to the form customSelect takes, keeping their order,
// since the question marks are matched by position.
std::vector<SqlVariable> variables(const SqlArgs &args)
{
    std::vector<SqlVariable> out;
    out.reserve(args.size());
    for (const SqlValue &value : args)
        out.push_back(SqlVariable{SqlKind::Any, value});
    return out;
}

// The database and the statement are taken by value, so both live in the coroutine's frame until
// the query is done. The statement must name its column cnt; no row or a null counts as 0.
QCoro::Task<qint64> countOf(std::shared_ptr<CatalogueDatabase> db, BoundStatement statement)
{
    QCoro::Task<std::optional<ResultRow>> query
        = selectFirstOrNull(customSelect(*db, statement.sql, variables(statement.args)));
    const std::optional<ResultRow> row = co_await std::move(query);
    co_return row ? readOptionalColumn<qint64>(*row, u"cnt").value_or(0) : 0;
}

// A LIKE pattern that is used only for ordering: it decides which path of a file is preferred, not
// which files are found.
QString homePattern()
{
    return platform::homeDirectory() + QLatin1Char('%');
}

// The fingerprint serves as the pin's id, which is what later updates and the undo compare. Fields
// not set here keep the defaults of MapPin.
MapPin placedPin(const PlacedFile &file, double lat, double lng)
{
    MapPin pin;
    pin.id = file.hash;
    pin.path = file.path;
    pin.name = file.name;
    pin.lat = lat;
    pin.lng = lng;
    pin.mediaKind = QStringLiteral("photo");
    return pin;
}

} // namespace

// Returns true when it had to close the browser or show the panel, and false when the map was
// already in front. Callers use the result to decide whether the banner has to wait.
bool MapPart::ensureMapShown()
{
    if (!host.browserOpen() && m_showMapPanel)
        return false;
    host.closeBrowserForMap();
    applyChange(host, [this] {
        m_showMapPanel = true;
        m_hideMapWebView = false;
    });
    return true;
}

// On a map already in front the script runs at once, and a banner still waiting from an earlier
// start is stopped so that its older text cannot appear afterwards.
void MapPart::showGeotagBanner(const QString &text, bool afterPanelAppears)
{
    const QString script = geotagBannerScript(text);
    if (!afterPanelAppears) {
        m_bannerStep.stop();
        runMapScript(script);
        return;
    }
    // The script is captured by value because it runs after this call has returned. The home may
    // have gone in the meantime, so that is checked when the time comes.
    m_bannerStep.startSingleShot(kPanelAppearsMs, [this, script] {
        if (host.homeExists())
            runMapScript(script);
    });
}

// The map comes first because its result tells the banner whether to wait. The mode is set before
// the banner invites a click, since onGeotagPicked ignores clicks while the mode is off.
void MapPart::startFileGeotag(
    QString hash, QString name, QString folder, std::optional<qint64> createdAt, std::optional<GeotagFolderScope> scope)
{
    const bool changed = ensureMapShown();
    startGeotag(hash, name, folder, createdAt, std::move(scope));
    showGeotagBanner(QStringLiteral("Clicca sulla mappa per posizionare: ") + name, changed);
}

void MapPart::startFolderGeotag(QString folder, QString label, std::optional<GeotagFolderScope> scope)
{
    const bool changed = ensureMapShown();
    // The empty hash is what marks a folder placement for onGeotagPicked. The creation time is
    // cleared too, so nothing of an earlier single file remains.
    applyChange(host, [&] {
        m_geotagActive = true;
        m_geotagHash.reset();
        m_geotagName = label;
        m_geotagFolder = folder;
        m_geotagCreatedAt.reset();
        m_geotagScope = std::move(scope);
    });
    showGeotagBanner(QStringLiteral("Clicca sulla mappa: ") + label, changed);
}

// Sets only the state, all in one change, and replaces a placement that was still waiting for its
// click. Showing the map and the banner is left to startFileGeotag.
void MapPart::startGeotag(const QString &hash, const QString &name, const QString &folder,
    std::optional<qint64> createdAt, std::optional<GeotagFolderScope> scope)
{
    applyChange(host, [&] {
        m_geotagActive = true;
        m_geotagHash = hash;
        m_geotagName = name;
        m_geotagFolder = folder;
        m_geotagCreatedAt = createdAt;
        m_geotagScope = std::move(scope);
    });
}

void MapPart::cancelGeotag()
{
    // Must come before the cancel script: a banner still waiting would run up to 400 ms later and
    // switch the page's geotag mode on again.
    m_bannerStep.stop();
    applyChange(host, [this] {
        m_geotagActive = false;
        m_geotagHash.reset();
        m_geotagName.clear();
    });
    runMapScript(geotagCancelScript());
}

// Files lacking either coordinate are skipped. If none remains, the page keeps the pins it has, as
// no script is sent.
void MapPart::showBrowserFilesOnMap(const QList<LocatedFile> &files)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const LocatedFile &file : files) {
        if (file.lat && file.lng)
            array.push_back(browserEntryToPinJson(file));
    }
    if (array.empty())
        return;
    // These pins go straight to the page and are not stored in m_gpsPins, so the next
    // pushCompactPins sends its own list without regard to them.
    runMapScript(QStringLiteral("updatePins(")
        + QString::fromStdString(array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        + QLatin1Char(')'));
}

// A closed catalogue throws here instead of returning quietly, so placeFile cannot go on and show
// a pin for a position that was not written.
QCoro::Task<> MapPart::writeFileLocation(QString fingerprint, double lat, double lng)
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        throw std::runtime_error("catalogue not open");
    QCoro::Task<> writing = executeSql(
        *db, QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"), sqlArgs(lat, lng, fingerprint));
    co_await std::move(writing);
}

// A pin with the same id is moved and keeps its other fields, and only an unknown id is appended.
// Placing a file a second time therefore leaves one pin, not two. The whole batch is a single
// change.
void MapPart::addPlacedPins(const QList<MapPin> &placed)
{
    applyChange(host, [&] {
        for (const MapPin &pin : placed) {
            bool replaced = false;
            for (MapPin &existing : m_gpsPins) {
                if (existing.id == pin.id) {
                    existing.lat = pin.lat;
                    existing.lng = pin.lng;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                m_gpsPins.append(pin);
        }
    });
}

// Sends the whole of m_gpsPins, not a difference, so it has to be called after the list was
// changed.
void MapPart::pushCompactPins()
{
    runMapScript(pageCall(QStringLiteral("updatePins"), pinsJsonArray(m_gpsPins, &pinToJsonCompact)));
}

QCoro::Task<> MapPart::onGeotagPicked(double lat, double lng)
{
    // A click that comes after geotag mode has ended (a stray message) places nothing:
    // the folder is kept after the end, and would otherwise be placed whole.
    if (!m_geotagActive)
        co_return;
    // Taken as copies before cancelGeotag clears the hash and the name. They also shield this
    // placement from a new geotag that starts while it is suspended.
    const std::optional<QString> hash = m_geotagHash;
    const QString name = m_geotagName;
    const QString folder = m_geotagFolder;
    const std::optional<qint64> createdAt = m_geotagCreatedAt;
    const std::optional<GeotagFolderScope> scope = m_geotagScope;
    // The mode ends before the first await, so a second click during the placement stops at the
    // test above.
    cancelGeotag();
    // A hash means one file. Without it both a folder name and a scope are needed, otherwise the
    // click has only ended the mode.
    if (hash) {
        QCoro::Task<> placing = placeFile(*hash, name, folder, createdAt, scope, lat, lng);
        co_await std::move(placing);
    } else if (!folder.isEmpty() && scope) {
        QCoro::Task<> placing = placeFolder(folder, *scope, lat, lng);
        co_await std::move(placing);
    }
}

// Writes the position first, then shows the pin, and only then counts which other files could get
// the same place. With nothing to offer it ends in a short notice; otherwise it asks, and a folder
// or day answer goes on to geotagGroup. Dismissing the question leaves the single file placed.
QCoro::Task<> MapPart::placeFile(QString fingerprint, QString name, QString folder, std::optional<qint64> createdAt,
    std::optional<GeotagFolderScope> scope, double lat, double lng)
{
    // The coroutine can resume after the part has gone. This weak reference lets it find out
    // before it touches members such as m_gpsPins.
    std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    const BoundStatement copy = firstLiveCopyStatement(fingerprint, homePattern());
    QCoro::Task<std::optional<ResultRow>> pathQuery
        = selectFirstOrNull(customSelect(*db, copy.sql, variables(copy.args)));
    const std::optional<ResultRow> pathRow = co_await std::move(pathQuery);
    const QString path = pathRow ? readOptionalColumn<QString>(*pathRow, u"path").value_or(QString()) : QString();
    // The write precedes the pin: if it throws, the coroutine ends here and the map does not show
    // a place the catalogue lacks.
    QCoro::Task<> writing = writeFileLocation(fingerprint, lat, lng);
    co_await std::move(writing);
    if (alive.expired())
        co_return;
    addPlacedPins({placedPin(PlacedFile{fingerprint, name, path}, lat, lng)});
    pushCompactPins();

    std::optional<QString> day;
    // The first ten characters of the local ISO time are the day: "2024-05-17T09:30:00" gives
    // "2024-05-17", the form that the day statements compare with.
    if (createdAt)
        day = QDateTime::fromMSecsSinceEpoch(*createdAt).toString(Qt::ISODate).left(10);
    qint64 folderCount = 0;
    qint64 dayCount = 0;
    // Both counts work on the local database pointer and copied values, not on members, so one
    // check after them is enough.
    if (!folder.isEmpty() && scope) {
        QCoro::Task<qint64> counting = countOf(db, folderOfferCountStatement(*scope, fingerprint));
        folderCount = co_await std::move(counting);
    }
    if (day) {
        QCoro::Task<qint64> counting = countOf(db, dayOfferCountStatement(*day, fingerprint));
        dayCount = co_await std::move(counting);
    }
    if (alive.expired())
        co_return;
    // With no other file to offer, the placement is reported by a notice. If the home has gone, it
    // ends silently, as there is nowhere to show either the notice or the question.
    if ((folderCount < 1 && dayCount < 1) || !host.homeExists()) {
        if (host.homeExists()) {
            host.showNotice(
                QStringLiteral("\"%1\" posizionata (%2, %3)").arg(name, noticeCoordinate(lat), noticeCoordinate(lng)),
                kNoticeMs);
        }
        co_return;
    }

    GeotagFollowUp offer;
    offer.name = name;
    offer.folder = folder;
    offer.folderCount = folderCount;
    offer.day = day.value_or(QString());
    offer.dayCount = dayCount;
    std::optional<GeotagFollowUpAnswer> answer;
    {
        QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
        // Held while the question is open and released at the end of the block, before a group
        // placement starts and shows its own notice.
        std::shared_ptr<void> hidden = co_await std::move(preparing);
        if (alive.expired())
            co_return;
        QCoro::Task<std::optional<GeotagFollowUpAnswer>> asking = askGeotagFollowUp(host.uiContext(), offer);
        answer = co_await std::move(asking);
    }
    if (alive.expired())
        co_return;
    // None and a dismissed dialog match neither branch. The count is tested again, so an answer
    // for a choice that was not offered places nothing. Each branch passes either the scope or the
    // day and leaves the other empty.
    if (answer == GeotagFollowUpAnswer::Folder && folderCount > 0) {
        QCoro::Task<> group = geotagGroup(lat, lng, scope, std::nullopt);
        co_await std::move(group);
    } else if (answer == GeotagFollowUpAnswer::Date && day && dayCount > 0) {
        QCoro::Task<> group = geotagGroup(lat, lng, std::nullopt, day);
        co_await std::move(group);
    }
}

// Nothing is written until the user confirms. An empty folder gets a notice instead of a question,
// and a refusal ends without one.
QCoro::Task<> MapPart::placeFolder(QString folder, GeotagFolderScope scope, double lat, double lng)
{
    std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    QCoro::Task<qint64> counting = countOf(db, folderCountStatement(scope));
    const qint64 count = co_await std::move(counting);
    if (alive.expired() || !host.homeExists())
        co_return;
    if (count == 0) {
        host.showNotice(currentTexts().noPhotosWithoutLocationInFolderText(), kNoticeMs);
        co_return;
    }
    bool assign = false;
    {
        QCoro::Task<std::shared_ptr<void>> preparing = host.prepareForAction();
        std::shared_ptr<void> hidden = co_await std::move(preparing);
        if (alive.expired())
            co_return;
        QCoro::Task<bool> asking = askGeotagFolder(host.uiContext(), count, folder);
        assign = co_await std::move(asking);
    }
    if (alive.expired() || !assign)
        co_return;
    QCoro::Task<> group = geotagGroup(lat, lng, scope, std::nullopt);
    co_await std::move(group);
}

// The common last step of folder and day placements. Callers pass one of the two; if both were set
// the folder would decide, and with neither the call returns without writing.
QCoro::Task<> MapPart::geotagGroup(
    double lat, double lng, std::optional<GeotagFolderScope> folder, std::optional<QString> day)
{
    std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db || (!folder && !day))
        co_return;
    const BoundStatement rows
        = folder ? folderRowsStatement(*folder, homePattern()) : dayRowsStatement(*day, homePattern());
    // One request: every row is placed, or (on any failure) none.
    QCoro::Task<QList<PlacedFile>> writing
        = runBulkTransaction<QList<PlacedFile>>(*db, [rows, lat, lng](SqliteConnection &c) {
              // The rows are read again inside the transaction, so they are the files without a
              // position at this moment, and their number can differ from the count in the
              // question. They are all collected before the first update, so the updates cannot
              // disturb the reading. The lambda holds copies and does not use the part.
              const std::vector<ResultRow> found = c.select(rows.sql, rows.args);
              // Prepared once and run for each row, which spares parsing the same SQL for every
              // file.
              const std::shared_ptr<PreparedStatement> update
                  = c.prepare(QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"));
              QList<PlacedFile> placed;
              placed.reserve(qsizetype(found.size()));
              for (const ResultRow &row : found) {
                  PlacedFile file{readOptionalColumn<QString>(row, u"hash").value_or(QString()),
                      readOptionalColumn<QString>(row, u"name").value_or(QString()),
                      readOptionalColumn<QString>(row, u"path").value_or(QString())};
                  update->run(sqlArgs(lat, lng, file.hash));
                  placed.append(std::move(file));
              }
              return placed;
          });
    const QList<PlacedFile> placed = co_await std::move(writing);
    if (alive.expired())
        co_return;
    QList<MapPin> pins;
    QStringList fingerprints;
    pins.reserve(placed.size());
    // One pass builds both the pins for the map and the list of fingerprints that the undo will
    // need.
    for (const PlacedFile &file : placed) {
        pins.append(placedPin(file, lat, lng));
        fingerprints.append(file.hash);
    }
    addPlacedPins(pins);
    pushCompactPins();
    // The pins are already updated at this point: only the notice depends on the home.
    if (!host.homeExists())
        co_return;
    const AppLocalizations &t = currentTexts();
    const QString text = t.photosPositionedText(placed.size(), noticeCoordinate(lat), noticeCoordinate(lng));
    // When the query found no file there is nothing to undo, so the notice carries no button.
    if (fingerprints.isEmpty()) {
        host.showNotice(text, kGroupNoticeMs);
        co_return;
    }
    std::weak_ptr<bool> part = m_alive;
    // The button may be pressed after the part has gone, so the weak reference is tested before
    // this is used. The list holds exactly the files this placement wrote, so the undo leaves
    // other files alone. The callback cannot await, hence the detached run.
    host.showActionNotice(text, kGroupNoticeMs, t.undoText(), [this, part, fingerprints] {
        if (!part.expired())
            runDetached(clearFileLocations(fingerprints));
    });
}

// Clears the catalogue first and removes the pins only after the transaction has finished, so the
// map does not drop pins whose positions are still stored.
QCoro::Task<> MapPart::clearFileLocations(QStringList fingerprints)
{
    if (fingerprints.isEmpty())
        co_return;
    std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return;
    // Fixed chunks in one transaction: a long list stays under the variable limit, and
    // the undo is whole or not at all.
    QCoro::Task<> clearing = runBulkTransaction<void>(*db, [fingerprints](SqliteConnection &c) {
        // With 1200 fingerprints the rounds take 500, 500 and 200. The marks and arguments are
        // rebuilt in each round, because the last one is usually shorter and their numbers must
        // agree.
        for (qsizetype from = 0; from < fingerprints.size(); from += kUndoChunk) {
            const qsizetype n = std::min(kUndoChunk, fingerprints.size() - from);
            QStringList marks;
            SqlArgs args;
            args.reserve(size_t(n));
            for (qsizetype i = 0; i < n; ++i) {
                marks.append(QStringLiteral("?"));
                args.emplace_back(fingerprints.at(from + i));
            }
            c.execute(QStringLiteral("UPDATE files SET lat = NULL, lng = NULL WHERE hash IN (")
                    + marks.join(QLatin1Char(',')) + QLatin1Char(')'),
                args);
        }
    });
    co_await std::move(clearing);
    if (alive.expired() || !host.homeExists())
        co_return;
    // A set, so each pin is looked up directly instead of by a scan of the list. Comparing with
    // the pin's id works because placedPin stores the fingerprint there.
    const QSet<QString> gone(fingerprints.cbegin(), fingerprints.cend());
    applyChange(host, [&] { m_gpsPins.removeIf([&gone](const MapPin &pin) { return gone.contains(pin.id); }); });
    pushCompactPins();
    host.showNotice(currentTexts().locationsUndoneText(fingerprints.size()), kNoticeMs);
}

} // namespace corvanta
