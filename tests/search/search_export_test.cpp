/*
 * Runs the search export against a small catalogue and checks what the user ends up with: the JSON
 * file, the log line and the notice. A test sets the search text and a non-empty result list, runs
 * exportSearchResults() to its end, then reads the file back from the desktop folder of a
 * temporary home. The export does not create that folder, so a test that expects a file makes it
 * first. Log lines and notices pile up during a test, so counts cover all exports made so far.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "map/map_part.h"
#include "search/search_export.h"
#include "search/search_part_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Every test starts from the same rows and drives the export through the helpers below.
class SearchExportTest : public SearchPartTest {
protected:
    void SetUp() override
    {
        SearchPartTest::SetUp();
        // "ferie" meets each file differently: h1 in name, path and tag, h2 in path and
        // description, h3 in a tag only, h4 only through its volume's label. h6 and h7 differ in
        // one character, "X" against "_", to expose a wildcard match. h5 has a capital accented
        // name and no date.
        for (const QString &sql : {
                 QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                                " (1, 'Ferie', '/media/u/FE', NULL, 0), (2, 'Casa', '/home/u', NULL, 0)"),
                 QStringLiteral("INSERT INTO files (id, hash, name, description, created_at) VALUES"
                                " (1, 'h1', 'Ferie.jpg', NULL, 1600000003000),"
                                " (2, 'h2', 'x.jpg', 'ferie', 1600000002000),"
                                " (3, 'h3', 'b.jpg', NULL, 1600000001000),"
                                " (4, 'h4', 'label only.jpg', NULL, 1600000004000),"
                                " (5, 'h5', 'ÉTÉ.jpg', NULL, NULL),"
                                " (6, 'h6', 'imgX0001.jpg', NULL, 1500000000000),"
                                " (7, 'h7', 'img_0001.jpg', NULL, 1400000000000)"),
                 QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
                                " (1, 'c', 'Foto/Ferie.jpg', 1, 2), (2, 'c', 'Ferie 2023/x.jpg', 1, 2),"
                                " (3, 'c', 'b.jpg', 1, 2), (4, 'f', 'a/label only.jpg', 1, 1)"),
                 QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'ferie'), (3, 'ferie')"),
             })
            exec(sql);
    }
    // The field holds q and the list is not empty, as after a search.
    void prepare(const QString &q)
    {
        search().setSearchText(q);
        // This pin only makes the list non-empty. The exported rows come from a query on the
        // catalogue, not from the list: a search for "img_0001" exports h7 although h1 is shown.
        MapPin shown;
        shown.id = QStringLiteral("h1");
        controller->map().showSearchList({shown}, true);
    }
    void exportNow(const QString &q)
    {
        prepare(q);
        runTask(search().exportSearchResults());
    }
    QString desktop() const { return home.path() + QStringLiteral("/Desktop"); }
    // A file that cannot be opened reads as empty, so a missing file and an empty one look the
    // same here.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Holds successes and failures alike; failures are told apart by "errore: " after the tag.
    QStringList exportLines() const { return logMessages().filter(QStringLiteral("[EXPORT]")); }
    QStringList notices() const { return calls.filter(QStringLiteral("notice ")); }
    // matched_field of each exported name.
    static QStringList fields(const QByteArray &text)
    {
        QStringList out;
        // parse() throws on empty or broken text, so a missing export fails the test instead of
        // giving an empty list.
        const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text.toStdString());
        for (const auto &row : doc.at("results"))
            out << QString::fromStdString(
                row.at("name").get<std::string>() + " " + row.at("matched_field").get<std::string>());
        return out;
    }
};

} // namespace

// Each file once, under the first field it matched in; a file found only through a
// volume label is not exported. The file, the log line and the notice as the user
// sees them.
TEST_F(SearchExportTest, ExportsEachFileOnceWithTheFieldItMatched)
{
    home.makeDir(QStringLiteral("Desktop"));
    // The blanks around the text must reach neither the "query" value nor the file name.
    exportNow(QStringLiteral(" ferie "));

    const QString path = desktop() + QStringLiteral("/corvanta_search_ferie.json");
    // Read from the fixture's clock, so the whole file can be compared, time included.
    const QString exportedAt = clock.localNow().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The fields are tried in the order of the breakdown. h2 counts under copies_path, so
    // description stays at 0 although its description matches too, and the counts add up to the
    // total: 1 + 1 + 0 + 1 = 3.
    const QString expected = QStringLiteral(R"({
  "version": 1,
  "platform": "pc",
  "query": "ferie",
  "exported_at": "%1",
  "total": 3,
  "breakdown": {
    "name": 1,
    "copies_path": 1,
    "description": 0,
    "tag": 1
  },
  "results": [
    {
      "hash": "h1",
      "name": "Ferie.jpg",
      "created_at": 1600000003000,
      "matched_field": "name",
      "matched_value": "Ferie.jpg"
    },
    {
      "hash": "h2",
      "name": "x.jpg",
      "created_at": 1600000002000,
      "matched_field": "copies_path",
      "matched_value": "Ferie 2023/x.jpg"
    },
    {
      "hash": "h3",
      "name": "b.jpg",
      "created_at": 1600000001000,
      "matched_field": "tag",
      "matched_value": "ferie"
    }
  ]
})")
                                 .arg(exportedAt);
    EXPECT_EQ(QString::fromUtf8(read(path)), expected);
    EXPECT_EQ(exportLines(),
        QStringList{QStringLiteral("[EXPORT] %1 (3 righe, breakdown: {name: 1, copies_path: 1, "
                                   "description: 0, tag: 1})")
                        .arg(path)});
    // The notice names the file from the desktop folder on, while the log line carries the full
    // path.
    EXPECT_EQ(notices(),
        QStringList{QStringLiteral("notice 8000 ✅ Export: 3 righe → Desktop/corvanta_search_ferie.json\n"
                                   "breakdown: {name: 1, copies_path: 1, description: 0, tag: 1}")});

    // The same query again replaces the file.
    exec(QStringLiteral("DELETE FROM tags WHERE file_id = 3"));
    // Without its tag h3 matches nowhere, so two rows are left, and the file must hold these
    // alone.
    exportNow(QStringLiteral("ferie"));
    EXPECT_EQ(fields(read(path)), (QStringList{QStringLiteral("Ferie.jpg name"), QStringLiteral("x.jpg copies_path")}));
}

// The typed text matches literally ("_" is no wildcard) and in any case.
TEST_F(SearchExportTest, TextMatchesLiterallyInAnyCase)
{
    home.makeDir(QStringLiteral("Desktop"));
    // As a wildcard, "_" would also match the "X" of imgX0001.jpg and bring in h6.
    exportNow(QStringLiteral("img_0001"));
    EXPECT_EQ(fields(read(desktop() + QStringLiteral("/corvanta_search_img_0001.json"))),
        QStringList{QStringLiteral("img_0001.jpg name")});
    exportNow(QStringLiteral("été"));
    // Each "é" turns into one "_", so "été" becomes "_t_" after the prefix, which itself ends in
    // "_". The match still uses the typed text, not this reduced form.
    EXPECT_EQ(fields(read(desktop() + QStringLiteral("/corvanta_search__t_.json"))),
        QStringList{QStringLiteral("ÉTÉ.jpg name")});
}

TEST(SearchExportFileName, KeepsAsciiLettersAndDigitsAndFitsTheNameLimit)
{
    // The prefix takes 16 characters and ".json" 5, so 234 are left for the query: 16 + 234 + 5 =
    // 255. The slash is replaced as well, or the query would name a subfolder.
    const struct {
        const char *name;
        QString query;
        QString expected;
    } rows[] = {
        {"blanks and slash", QStringLiteral("Ferie 2023/estate"),
            QStringLiteral("corvanta_search_Ferie_2023_estate.json")},
        {"accent", QStringLiteral("perché"), QStringLiteral("corvanta_search_perch_.json")},
        {"234 kept whole", QString(234, QLatin1Char('a')),
            QStringLiteral("corvanta_search_") + QString(234, QLatin1Char('a')) + QStringLiteral(".json")},
        {"300 cut to 234", QString(300, QLatin1Char('b')),
            QStringLiteral("corvanta_search_") + QString(234, QLatin1Char('b')) + QStringLiteral(".json")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(searchExportFileName(row.query), row.expected);
        // Counted in bytes, as Linux file systems commonly limit names to 255 bytes, not
        // characters.
        EXPECT_LE(searchExportFileName(row.query).toUtf8().size(), 255);
    }
}

// The user's own desktop folder, as the XDG settings name it.
TEST_F(SearchExportTest, WritesToTheDesktopFolderTheUserNamed)
{
    home.makeDir(QStringLiteral("Scrivania"));
    // "$HOME" has to resolve to the temporary home. No "Desktop" folder exists here, so a fallback
    // to that name could not pass.
    home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n");
    exportNow(QStringLiteral("ferie"));
    EXPECT_FALSE(read(home.path() + QStringLiteral("/Scrivania/corvanta_search_ferie.json")).isEmpty());
    ASSERT_EQ(notices().size(), 1);
    EXPECT_TRUE(notices()[0].contains(QStringLiteral("→ Scrivania/corvanta_search_ferie.json\n")));
}

// A failure is logged, never shown, and leaves an earlier file as it was.
TEST_F(SearchExportTest, FailuresAreLoggedAndKeepTheEarlierFile)
{
    {
        SCOPED_TRACE("no desktop folder");
        // Must run before the next block creates the folder.
        exportNow(QStringLiteral("ferie"));
        ASSERT_EQ(exportLines().size(), 1);
        EXPECT_TRUE(exportLines()[0].startsWith(QStringLiteral("[EXPORT] errore: "))) << exportLines()[0].toStdString();
        EXPECT_TRUE(notices().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(desktop()));
    }
    {
        SCOPED_TRACE("a writer failing halfway");
        home.makeDir(QStringLiteral("Desktop"));
        const QString path = home.writeFile(QStringLiteral("Desktop/corvanta_search_ferie.json"), "earlier");
        // Leaves half of the bytes written and then reports an error, as a full disk might.
        searchExportTesting::setWriter([](QIODevice &file, const QByteArray &bytes) {
            file.write(bytes.left(bytes.size() / 2));
            return qint64(-1);
        });
        exportNow(QStringLiteral("ferie"));
        // The writer is set outside the fixture, so it is taken out again before other tests
        // export.
        searchExportTesting::setWriter({});
        // Two, because the line from the missing folder above is still in the log.
        EXPECT_EQ(exportLines().filter(QStringLiteral("[EXPORT] errore: ")).size(), 2);
        EXPECT_TRUE(notices().isEmpty());
        EXPECT_EQ(read(path), QByteArray("earlier"));
        // Hidden files are listed too, so a half-written temporary file left behind would show up.
        EXPECT_EQ(QDir(desktop()).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("corvanta_search_ferie.json")});
    }
}

// Text and results are each taken away in turn. The folder exists, so an export that did run would
// leave a file or a log line.
TEST_F(SearchExportTest, NothingHappensWithoutTextOrResults)
{
    home.makeDir(QStringLiteral("Desktop"));
    search().setSearchText(QStringLiteral("  "));
    MapPin shown;
    shown.id = QStringLiteral("h1");
    controller->map().showSearchList({shown}, true);
    runTask(search().exportSearchResults());

    search().setSearchText(QStringLiteral("ferie"));
    controller->map().showSearchList({}, true);
    runTask(search().exportSearchResults());

    EXPECT_TRUE(exportLines().isEmpty());
    EXPECT_TRUE(QDir(desktop()).isEmpty());
}
