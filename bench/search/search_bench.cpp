// One catalogue of 1,000,000 generated files (camera and word names, 1.8 copies each on
// five volumes of which two are backups, a tenth tagged, a twentieth described, 30%
// positioned). Prints the index's first fill and size, a dictionary build, and for
// each prefix (from the third character) of ten typed words, in exact and extended
// mode, the matches and the time from runSearch to its pins beside the bare select
// "SELECT id FROM files WHERE name LIKE ?". For broad queries, the time to the first
// page (the newest matches and the count of all, as runSearch shows them first) beside
// its floor, the index query of the same text alone (target: the first page within
// 300 ms), then the whole answer; each the median of three.

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>
#include <sqlite3.h>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "platform/clock.h"
#include "search/search_index.h"
#include "search/search_part.h"
#include "search/search_query.h"
#include "shell/home_controller.h"

using namespace corvanta;

namespace {

constexpr int kFiles = 1'000'000;
// A search with at most this many matches is held to both limits below. With a bare select of 60
// ms, 120 ms passes and 121 ms misses; with one of 90 ms, twice the select would be 180 ms, so the
// 150 ms limit decides.
constexpr int kTargetMatches = 10'000;
constexpr double kTargetMs = 150.0;
constexpr double kTargetRatio = 2.0;
// An odd number of runs gives median() a true middle value.
constexpr int kRuns = 3;
constexpr double kFirstPageTargetMs = 300.0;

// Accented entries such as città are UTF-8 bytes, so they go through fromUtf8 on their way into a
// QString name, while descriptions append the bytes as they are.
const char *const kWords[] = {
    "montagna",
    "tramonto",
    "compleanno",
    "spiaggia",
    "natale",
    "matrimonio",
    "cascata",
    "castello",
    "giardino",
    "cucina",
    "pranzo",
    "cena",
    "amici",
    "famiglia",
    "nonna",
    "nonno",
    "bambini",
    "scuola",
    "laurea",
    "concerto",
    "partita",
    "stadio",
    "museo",
    "chiesa",
    "piazza",
    "fontana",
    "ponte",
    "fiume",
    "lago",
    "collina",
    "bosco",
    "sentiero",
    "rifugio",
    "neve",
    "sciata",
    "barca",
    "porto",
    "faro",
    "isola",
    "scogliera",
    "tramvia",
    "stazione",
    "treno",
    "aereo",
    "viaggio",
    "albergo",
    "campeggio",
    "tenda",
    "falò",
    "grigliata",
    "torta",
    "candele",
    "regali",
    "albero",
    "presepe",
    "carnevale",
    "maschera",
    "sfilata",
    "festa",
    "ballo",
    "musica",
    "chitarra",
    "pianoforte",
    "violino",
    "teatro",
    "cinema",
    "mostra",
    "quadro",
    "scultura",
    "rovine",
    "tempio",
    "arena",
    "anfiteatro",
    "foro",
    "colosseo",
    "vaticano",
    "duomo",
    "torre",
    "mura",
    "porta",
    "mercato",
    "negozio",
    "vetrina",
    "strada",
    "vicolo",
    "cortile",
    "terrazza",
    "balcone",
    "finestra",
    "tetto",
    "cane",
    "gatto",
    "cavallo",
    "mucca",
    "pecora",
    "gallina",
    "anatra",
    "cigno",
    "farfalla",
    "fiore",
    "rosa",
    "tulipano",
    "girasole",
    "ulivo",
    "vigna",
    "vendemmia",
    "raccolto",
    "trattore",
    "fienile",
    "cascina",
    "alba",
    "nebbia",
    "pioggia",
    "temporale",
    "arcobaleno",
    "luna",
    "stelle",
    "notte",
    "cielo",
    "nuvole",
    "perché",
    "città",
    "università",
    "caffè",
    "però",
    "papà",
    "così",
    "più",
    "già",
    "virtù",
};
const char *const kEvents[] = {"Vacanze", "Natale", "Compleanno", "Pasqua", "Estate", "Inverno", "Gita", "Weekend",
    "Ferragosto", "Capodanno", "Matrimonio Anna", "Battesimo", "Laurea Marco", "Trasloco", "Lavoro", "Varie", "Mare",
    "Neve", "Sagra", "Viaggio Parigi"};
const char *const kTags[] = {"famiglia", "amici", "lavoro", "vacanze", "preferiti", "stampare", "album", "da rivedere",
    "paesaggi", "ritratti", "cibo", "animali", "sport", "eventi", "natura", "città", "mare", "collina", "notte",
    "bianco e nero", "selfie", "documenti", "ricevute", "scuola", "casa", "auto", "viaggi", "feste", "bambini",
    "nonni"};

// Typed words; each is searched at every prefix from its third character.
const char *const kTyped[] = {"montagna", "tramonto", "cascata", "spiaggia", "perché", "colosseo", "girasole",
    "IMG_4512", "DSC01234", "arcobaleno"};

// Ends the bench at the first result that is not a success. sqlite3_step answers DONE for a
// finished insert, so DONE and ROW have to pass beside the OK of open and exec.
void check(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        qFatal("sqlite: %s", sqlite3_errmsg(db));
}

// Fills an existing catalogue through a connection of its own. It creates no tables, so main must
// have had CatalogueDatabase open the file, and close it again, before this runs. Each file row is
// stepped before the copies and the tag that refer to its id.
void generate(const QString &path)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db), db);
    // One transaction holds all the inserts, nearly three million rows. Without it SQLite would
    // commit each insert by itself, and generating would take far longer.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    // The copy loop below depends on these ids: 1 and 2 are the backups, 3 to 5 are not.
    check(sqlite3_exec(db,
              "INSERT INTO volumes (id, label, type, root_path, is_backup) VALUES"
              " (1, 'Backup Casa', 1, '/media/u/BackupCasa', 1), (2, 'Backup Ufficio', 1, '/media/u/BackupUfficio', 1),"
              " (3, 'Archivio', 0, '/media/u/Archivio', 0), (4, 'Disco interno', 3, '/home/u', 0),"
              " (5, 'Esterno', 0, '/media/u/Esterno', 0)",
              nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt *file = nullptr, *copy = nullptr, *tag = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO files (id, hash, name, size, description, media_type, created_at, lat, lng)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        -1, &file, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)",
        -1, &copy, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO tags (file_id, tag) VALUES (?, ?)", -1, &tag, nullptr);
    // The fixed seed gives the same draws on each run, so results can be compared between runs.
    // Adding or removing a draw anywhere in the loop changes every file after it.
    std::mt19937_64 rng(42);
    // Answers 0 to n - 1, so n must be above zero.
    auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
    const int words = int(std::size(kWords));
    const qint64 from = 1'104'537'600'000LL; // 2005
    // The LL is needed: twenty years of 365 days are 630,720,000,000 ms, which does not fit a
    // 32-bit int.
    const qint64 span = 20LL * 365 * 24 * 3'600'000;
    for (int i = 1; i <= kFiles; ++i) {
        QString name;
        int mediaType = 0;
        // Cases 0 to 3 take about one file in eight each and the default takes the other half, so
        // some 500,000 names are made of words.
        switch (pick(8)) {
        case 0:
            // The number is padded to four digits, so 37 gives IMG_0037.JPG. About 125,000 files
            // share 10,000 such names, so a full camera name still finds around a dozen files.
            name = QStringLiteral("IMG_%1.JPG").arg(pick(10000), 4, 10, QLatin1Char('0'));
            break;
        case 1:
            name = QStringLiteral("DSC%1.JPG").arg(pick(100000), 5, 10, QLatin1Char('0'));
            break;
        case 2:
            name = QStringLiteral("PXL_2021%1%2_%3.jpg")
                       .arg(1 + pick(12), 2, 10, QLatin1Char('0'))
                       .arg(1 + pick(28), 2, 10, QLatin1Char('0'))
                       .arg(pick(1000000), 6, 10, QLatin1Char('0'));
            break;
        case 3:
            name = QStringLiteral("VID_%1.MP4").arg(pick(10000), 4, 10, QLatin1Char('0'));
            mediaType = 1;
            break;
        default:
            name = QStringLiteral("%1 %2 %3.jpg")
                       .arg(QString::fromUtf8(kWords[pick(words)]), QString::fromUtf8(kWords[pick(words)]))
                       .arg(pick(1000));
            // About 25,000 files, one word name in twenty, become a .pdf with media type 3.
            if (pick(20) == 0) {
                name.replace(QStringLiteral(".jpg"), QStringLiteral(".pdf"));
                mediaType = 3;
            }
        }
        const qint64 created = from + qint64(rng() % quint64(span));
        // The year has the same 365 days as in span, so the quotient stays between 0 and 19 and
        // the folder year between 2005 and 2024.
        const int year = 2005 + int((created - from) / (365LL * 24 * 3'600'000));
        const QByteArray nameUtf8 = name.toUtf8();
        // The product differs for each i and stays far below the 64-bit limit (about 2.7e15 for
        // the last file), so no two files share a hash.
        const QByteArray hash = QByteArray::number(quint64(i) * 2654435761ULL, 16).rightJustified(20, '0');
        sqlite3_bind_int64(file, 1, i);
        sqlite3_bind_text(file, 2, hash.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(file, 3, nameUtf8.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 4, 100'000 + pick(9'000'000));
        QByteArray description;
        // sqlite3_reset keeps old bindings, so the other branch has to bind null. Without that,
        // files 21 to 39 would repeat the description of file 20.
        if (i % 20 == 0) {
            description = QByteArray("Gita con ") + kWords[pick(words)];
            sqlite3_bind_text(file, 5, description.constData(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(file, 5);
        }
        sqlite3_bind_int(file, 6, mediaType);
        sqlite3_bind_int64(file, 7, created);
        // Latitudes run from 37.000 to 45.999 and longitudes from 7.000 to 17.999. The remaining
        // files bind null to both, again because a reset would leave the previous position in
        // place.
        if (pick(10) < 3) {
            sqlite3_bind_double(file, 8, 37.0 + pick(9000) / 1000.0);
            sqlite3_bind_double(file, 9, 7.0 + pick(11000) / 1000.0);
        } else {
            sqlite3_bind_null(file, 8);
            sqlite3_bind_null(file, 9);
        }
        check(sqlite3_step(file), db);
        sqlite3_reset(file);

        // The first arg fills both %1 marks, so 2012 and Gita give "Foto/2012/Gita 2012/". Every
        // path thus holds "Foto" and a year.
        const QByteArray folder = QStringLiteral("Foto/%1/%2 %1/")
                                      .arg(year)
                                      .arg(QString::fromUtf8(kEvents[pick(int(std::size(kEvents)))]))
                                      .toUtf8();
        const QByteArray path = folder + nameUtf8;
        const int local = 3 + pick(3);
        const int backup = 1 + pick(2);
        // The condition draws again on each check. At k = 0 either outcome passes, at k = 1 eight
        // in ten pass, and at k = 2 none does. Each file so has one local copy, and 80% have a
        // backup too, 1.8 on average.
        for (int k = 0; k < (pick(10) < 8 ? 2 : 1); ++k) {
            const int volume = k == 0 ? local : backup;
            const QByteArray serial = "SER" + QByteArray::number(volume);
            sqlite3_bind_int64(copy, 1, i);
            sqlite3_bind_text(copy, 2, serial.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(copy, 3, path.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(copy, 4, k == 0 ? 1 : 0);
            sqlite3_bind_int(copy, 5, volume);
            check(sqlite3_step(copy), db);
            sqlite3_reset(copy);
        }
        if (i % 10 == 0) {
            sqlite3_bind_int64(tag, 1, i);
            // The tag names are literals that live as long as the program, so SQLite need not copy
            // them. The other texts are local buffers and are bound as SQLITE_TRANSIENT.
            sqlite3_bind_text(tag, 2, kTags[pick(int(std::size(kTags)))], -1, SQLITE_STATIC);
            check(sqlite3_step(tag), db);
            sqlite3_reset(tag);
        }
    }
    // The statements go before the connection, because sqlite3_close refuses to close while one is
    // still open.
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    sqlite3_finalize(tag);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Keeps the controller's start-up timers from ever firing: the bench wants a shown home
// screen, not the start-up sequence.
class FrozenClock final : public Clock {
public:
    FrozenClock() { m_started.start(); }
    qint64 monotonicMs() const override { return m_started.elapsed(); }
    qint64 epochMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    // Answers a new id but drops the callback, so nothing scheduled here runs and cancel has
    // nothing to undo.
    quint64 schedule(qint64, bool, std::function<void()>) override { return ++m_next; }
    void cancel(quint64) override { }

private:
    QElapsedTimer m_started;
    quint64 m_next = 0;
};

double msSince(const QElapsedTimer &t)
{
    // Works from nanoseconds to keep the fractions. elapsed() would turn a 0.4 ms query into 0,
    // and main divides by the bare select's time.
    return t.nsecsElapsed() / 1e6;
}

// Gives the time a search is measured against. It includes the trip to the worker and back, and
// keeps the least of the runs, since other load on the machine can only add time.
double bareSelectMs(CatalogueDatabase &db, const QString &text, qint64 *rows)
{
    double best = 1e18;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        const QString pattern = QLatin1Char('%') + text + QLatin1Char('%');
        *rows = QCoro::waitFor(db.runOnWorker<qint64>([pattern](SqliteConnection &c) {
            // size() is asked of the complete result, so the time covers reading each matching id
            // and not just finding the first.
            return qint64(c.select(QStringLiteral("SELECT id FROM files WHERE name LIKE ?"), sqlArgs(pattern)).size());
        }));
        best = std::min(best, msSince(t));
    }
    return best;
}

// Times a search as the window would run it, until runSearch has finished and its pins stand in
// searchResults(). The count left in matches is that of the last run made.
double searchMs(SearchPart &part, const QString &text, qint64 *matches)
{
    double best = 1e18;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        QCoro::waitFor(part.runSearch(text, false));
        best = std::min(best, msSince(t));
        *matches = part.searchResults().size();
        // The best of several runs serves the targets; a broad query has none, and one
        // run of it over most of the catalogue takes seconds.
        if (*matches > kTargetMatches)
            break;
    }
    return best;
}

// Sorts its own copy, so the caller's order is kept. 310, 290 and 305 give 305. The list must not
// be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first page of a search as runSearch reads it first; answers the milliseconds.
double firstPageMs(CatalogueDatabase &db, const QString &text, qint64 *matches, qint64 *shown)
{
    SearchRequest request;
    request.texts << text.toLower();
    request.homePattern = QStringLiteral("/%");
    request.firstPage = kSearchFirstPage;
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        const SearchQueryOutcome out = QCoro::waitFor(db.runOnWorker<SearchQueryOutcome>(
            [request](SqliteConnection &c) { return searchCatalogue(c, request, true); }));
        runs.push_back(msSince(t));
        *matches = out.matches;
        *shown = out.pins.size();
    }
    return median(runs);
}

// The floor: the index alone finding the same text, every file id stepped.
double indexFloorMs(CatalogueDatabase &db, const QString &text, qint64 *rows)
{
    const QString lower = text.toLower();
    // Texts of three or more characters go through MATCH, shorter ones through a scan with instr.
    // Of the broad queries, "2019", "foto" and "jpg" take the first way, "a" and "ro" the second.
    const bool phrase = lower.size() >= 3;
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        *rows = QCoro::waitFor(db.runOnWorker<qint64>([lower, phrase](SqliteConnection &c) {
            // Rows are counted one by one here rather than with count(*), so that SQLite has to
            // hand over each id.
            qint64 n = 0;
            // The double quotes around the text make MATCH read it as one string and not as query
            // syntax, so the text itself must not contain any. instr tells upper from lower case,
            // hence the lowered text.
            c.prepare(phrase ? QStringLiteral("SELECT rowid FROM search_index WHERE search_index MATCH ?")
                             : QStringLiteral("SELECT rowid FROM search_index WHERE instr(body, ?) > 0"))
                ->visit(sqlArgs(phrase ? QLatin1Char('"') + lower + QLatin1Char('"') : lower),
                    [&n](const RowCursor &) { ++n; });
            return n;
        }));
        runs.push_back(msSince(t));
    }
    return median(runs);
}

QString loadAverage()
{
    // The first three fields are the averages over 1, 5 and 15 minutes. They are printed beside
    // the timings because a busy machine makes them slower.
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

qint64 fileBytes(const QString &path)
{
    return QFileInfo(path).size();
}

} // namespace

// The stages build on one another: an empty catalogue, its rows, the index over them, then the
// controller and its dictionary, and last the timed searches. The order cannot be changed without
// changing what is measured.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering shows each result as soon as it is printed, also when the output goes to a
    // file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir home;
    // HOME has to point to the temporary folder before the log and the catalogue look up their
    // places. XDG_DATA_HOME would take precedence over it, so it is removed.
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_DATA_HOME");
    LogService::initSync();

    QElapsedTimer whole;
    whole.start();
    QElapsedTimer timer;
    timer.start();
    QString path;
    {
        // The first statement makes CatalogueDatabase open its file, which must leave the tables
        // in place for generate. Closing it again lets generate write through its own connection.
        CatalogueDatabase created;
        QCoro::waitFor(executeSql(created, QStringLiteral("SELECT 1")));
        path = *catalogueFilePath();
        QCoro::waitFor(closeCatalogueDatabase(created));
    }
    generate(path);
    std::printf(
        "catalogue: %d files generated in %.1f s, %.1f MB\n", kFiles, timer.elapsed() / 1000.0, fileBytes(path) / 1e6);

    auto db = std::make_shared<CatalogueDatabase>();
    // Read before the index exists, so that the growth printed below is the index's own.
    const qint64 before = fileBytes(path);
    timer.restart();
    QCoro::waitFor(db->runOnWorker<void>([](SqliteConnection &c) { setUpSearchIndex(c); }));
    qint64 filled = 0;
    // Each call works on a limited batch and answers how many files it took. Zero means nothing is
    // left, and is the only way out of the loop.
    for (;;) {
        const int n
            = QCoro::waitFor(db->runOnWorker<int>([](SqliteConnection &c) { return refreshSearchIndex(c, 4000); }));
        filled += n;
        if (n == 0)
            break;
    }
    std::printf("index first fill: %lld files in %.1f s\n", static_cast<long long>(filled), timer.elapsed() / 1000.0);
    std::printf("index size on disk: %.1f MB (catalogue %.1f MB before, %.1f MB after)\n",
        (fileBytes(path) - before) / 1e6, before / 1e6, fileBytes(path) / 1e6);

    FrozenClock frozen;
    // The clock must be in place before the controller starts, or start() would set its timers on
    // the real one.
    setClock(&frozen);
    HomeController controller(HostServices{}, nullptr);
    controller.start();
    // The controller shares the database object used for the bare selects, so both sides of each
    // comparison run on the same connection owner and the same filled index.
    controller.setCatalogue(db);
    SearchPart &part = controller.search();
    QCoro::waitFor(part.setUpSearchIndex());
    timer.restart();
    QCoro::waitFor(part.loadSearchDictionary());
    std::printf("dictionary build: %d words in %.1f s\n", part.searchDictionary().searchDictionarySize(),
        timer.elapsed() / 1000.0);

    int checked = 0;
    int missed = 0;
    int checkedPages = 0;
    int missedPages = 0;
    for (const bool extended : {false, true}) {
        // Toggles only when the mode differs from the wanted one. For the first pass (extended is
        // false) that is when exactSearch() is false; for the second, when it is true.
        if (part.exactSearch() == extended)
            part.toggleExactSearch();
        std::printf("\n%s mode\n", extended ? "extended" : "exact");
        for (const char *word : kTyped) {
            const QString typed = QString::fromUtf8(word);
            // Prefixes are cut from the QString, so é counts as one character: "perché" gives
            // "per", "perc", "perch" and "perché".
            for (qsizetype n = 3; n <= typed.size(); ++n) {
                const QString text = typed.left(n);
                qint64 matches = 0;
                qint64 bareRows = 0;
                const double ms = searchMs(part, text, &matches);
                const double bare = bareSelectMs(*db, text.toLower(), &bareRows);
                if (matches <= kTargetMatches) {
                    // Both limits must hold. The ratio alone would let a slow select excuse a slow
                    // search.
                    const bool ok = ms <= kTargetRatio * bare && ms < kTargetMs;
                    ++checked;
                    missed += ok ? 0 : 1;
                    std::printf("  %-14s %7lld matches %8.1f ms  bare select %7.1f ms (%lld rows)  %.2fx  %s\n",
                        qPrintable(QLatin1Char('"') + text + QLatin1Char('"')), static_cast<long long>(matches), ms,
                        bare, static_cast<long long>(bareRows), ms / bare, ok ? "ok" : "MISSED");
                } else {
                    // The time is scaled to the size of the answer: 2,000 ms for 250,000 matches
                    // prints as 8.00 ms per 1,000.
                    std::printf("  %-14s %7lld matches %8.1f ms  (%.2f ms per 1,000; broad, no target)\n",
                        qPrintable(QLatin1Char('"') + text + QLatin1Char('"')), static_cast<long long>(matches), ms,
                        ms * 1000.0 / double(matches));
                }
            }
        }
        std::printf("  broader queries   [load %s]:\n", qPrintable(loadAverage()));
        for (const char *broad : {"a", "ro", "2019", "foto", "jpg"}) {
            const QString text = QString::fromUtf8(broad);
            qint64 matches = 0;
            qint64 counted = 0;
            qint64 shown = 0;
            qint64 floorRows = 0;
            // counted comes from the first page's query and matches from the full search below.
            // Both are printed, so a difference between the two counts can be seen.
            const double page = firstPageMs(*db, text, &counted, &shown);
            const double floor = indexFloorMs(*db, text, &floorRows);
            const double ms = searchMs(part, text, &matches);
            const bool pageMet = page <= kFirstPageTargetMs;
            ++checkedPages;
            missedPages += pageMet ? 0 : 1;
            std::printf("  %-14s first page (%lld of %lld) %7.1f ms, floor (the index alone, %lld rows) %7.1f ms, "
                        "%.2fx  %s; all %lld matches %8.1f ms (%.2f ms per 1,000)\n",
                qPrintable(QLatin1Char('"') + text + QLatin1Char('"')), static_cast<long long>(shown),
                static_cast<long long>(counted), page, static_cast<long long>(floorRows), floor, page / floor,
                pageMet ? "ok" : "MISSED", static_cast<long long>(matches), ms,
                matches ? ms * 1000.0 / double(matches) : 0.0);
        }
    }
    std::printf("\ntargets (<= %d matches: <= %.0fx the bare select and < %.0f ms): %d of %d met\n", kTargetMatches,
        kTargetRatio, kTargetMs, checked - missed, checked);
    std::printf("first pages of broad queries within %.0f ms: %d of %d met   [load %s]\n", kFirstPageTargetMs,
        checkedPages - missedPages, checkedPages, qPrintable(loadAverage()));
    std::printf("bench run: %.0f s\n", whole.elapsed() / 1000.0);
    // The controller lets go before the database it shares is closed. The clock is withdrawn last,
    // as it is a local object that ends with main.
    controller.dispose();
    QCoro::waitFor(closeCatalogueDatabase(*db));
    setClock(nullptr);
    // The exit code follows the typed words' targets; first pages that took too long appear in the
    // printed totals.
    return missed == 0 ? 0 : 1;
}
