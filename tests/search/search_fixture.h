/*
 * Gives search tests a shared catalogue content, a way to change the database from outside, and a
 * way to compare results. A test runs searchFixtureStatements() in order on an empty catalogue,
 * searches, and turns the pins into text with pinLines() or pinNames(). PlainConnection opens the
 * same file by its path and writes without the functions the catalogue registers, so a statement
 * that depends on one of them fails there with SQLite's message.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"
#include "map/map_pin.h"

namespace corvanta::testing {

// A second writer of the catalogue file that knows nothing of the search: a plain
// SQLite connection without fold() or dir().
class PlainConnection {
public:
    // sqlite3_open() expects UTF-8. The temporary byte array lives until the call returns, which
    // is long enough.
    explicit PlainConnection(const QString &path) { sqlite3_open(path.toUtf8().constData(), &m_db); }
    // Closing a null handle does nothing in SQLite.
    ~PlainConnection() { sqlite3_close(m_db); }
    // The object owns its handle; a copy would close it a second time.
    PlainConnection(const PlainConnection &) = delete;
    PlainConnection &operator=(const PlainConnection &) = delete;
    // Empty on success, else SQLite's message.
    QString exec(const QString &sql)
    {
        char *error = nullptr;
        // Runs the statements in the text one after another and stops at the first that fails.
        sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
        // The message is copied before sqlite3_free() releases SQLite's buffer. On success the
        // pointer stays null, which sqlite3_free() accepts.
        const QString message = error ? QString::fromUtf8(error) : QString();
        sqlite3_free(error);
        return message;
    }

private:
    sqlite3 *m_db = nullptr;
};

// Every field of a pin on one line, for comparing result lists whole.
inline QString pinLine(const MapPin &p)
{
    // A missing value prints as "-" and an empty text as nothing, so the two stay distinct in a
    // comparison.
    auto opt = [](const auto &v) { return v ? QVariant(*v).toString() : QStringLiteral("-"); };
    return QStringList{p.id, p.path, p.name, QString::number(p.lat), QString::number(p.lng), opt(p.createdAt),
        QString::number(p.copies), QString::number(p.isSafe), opt(p.mobileName), QString::number(p.size), p.description,
        p.tags.join(QLatin1Char(',')), p.mediaKind, opt(p.bestVolumeId), opt(p.scanFrom), opt(p.rootPath)}
        .join(QStringLiteral(" | "));
}

// Keeps the order of the pins, so comparing two lists checks the sorting as well.
inline QStringList pinLines(const QList<MapPin> &pins)
{
    QStringList out;
    for (const MapPin &p : pins)
        out << pinLine(p);
    return out;
}

// For tests where only the files found and their order matter.
inline QStringList pinNames(const QList<MapPin> &pins)
{
    QStringList out;
    for (const MapPin &p : pins)
        out << p.name;
    return out;
}

// Volumes (two backups, labels), accented and "_" names, descriptions, tags, relative
// and backslash paths, missing copies, phone copies with and without a device name.
inline QStringList searchFixtureStatements()
{
    // Ids tie the rows together, so a changed id must be followed through copies and tags. Several
    // rows differ only in how a value is absent: created_at is NULL for h4 but 0 for h8, the
    // coordinates are 0, 0 for h2 but NULL for h4, and the description is empty for h12 but NULL
    // for h1. h9 and h10 share one created_at, which makes a tie when sorting by date. The copies
    // of h4 are inserted with id 6 before id 5, so insertion order and id order disagree.
    return {
        QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                       " (1, 'Backup Uno', '/media/u/BK1', NULL, 1), (2, 'Backup Due', '/media/u/BK2', NULL, 1),"
                       " (3, 'Archivio Roma', '/media/u/AR', '/media/u/AR/Foto', 0), (4, 'Casa', '/home/u', NULL, 0)"),
        QStringLiteral("INSERT INTO files (id, hash, name, size, description, media_type, created_at, lat, lng) VALUES"
                       " (1, 'h1', 'Roma 1.jpg', 100, NULL, 0, 1556704800000, 41.9028, 12.4964),"
                       " (2, 'h2', 'romano.jpg', 200, 'Gita al mare', 0, 1589364000000, 0, 0),"
                       " (3, 'h3', 'IMG_0001.JPG', 300, NULL, 0, 1625392800000, 45.1, 9.2),"
                       " (4, 'h4', 'imgX0001.jpg', 400, NULL, 0, NULL, NULL, NULL),"
                       " (5, 'h5', 'ÉTÉ.jpg', 500, NULL, 0, 1565863200000, NULL, NULL),"
                       " (6, 'h6', 'report 1000.pdf', 600, NULL, 3, 1514800000000, NULL, NULL),"
                       " (7, 'h7', 'perché.mov', 700, 'Vacanze \"estive\" a Roma', 1, 1577790000000, 43.7, 11.2),"
                       " (8, 'h8', 'scan.tiff', 800, 'ricevuta' || char(10) || 'roma', 4, 0, NULL, NULL),"
                       " (9, 'h9', 'phone.jpg', 900, NULL, 0, 1600000000000, NULL, NULL),"
                       " (10, 'h10', 'video.mp4', 1000, NULL, 1, 1600000000000, 40.0, 10.0),"
                       " (11, 'h11', 'gone.jpg', 1100, NULL, 0, 1500000000000, NULL, NULL),"
                       " (12, 'h12', 'a.jpg', 1200, '', 2, 1690000000000, NULL, NULL)"),
        QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES"
                       " (1, 1, 'bk1', 'Foto/2019/Roma 1.jpg', 0, 1), (2, 1, 'ar', 'Roma 1.jpg', 1, 3),"
                       " (3, 2, 'casa', '/home/u/Pictures/romano.jpg', 1, 4),"
                       " (4, 3, 'ar', 'Viaggi\\Estate\\IMG_0001.JPG', 1, 3),"
                       " (6, 4, 'bk2', 'Foto/imgX0001.jpg', 0, 2), (5, 4, 'bk1', 'Foto/imgX0001.jpg', 0, 1),"
                       " (7, 5, 'casa', 'Documenti/ÉTÉ.jpg', 1, 4),"
                       " (8, 6, 'ar', 'report 1000.pdf', 1, 3),"
                       " (9, 7, 'casa', 'Video/perché.mov', 1, 4), (10, 7, 'bk1', 'Video/perché.mov', 0, 1),"
                       " (11, 8, 'ar', 'scan.tiff', 1, 3),"
                       " (12, 9, 'pixel-1', '', 1, NULL),"
                       " (13, 10, 'phone-2', '', 1, NULL), (14, 10, 'casa', 'Video/100%/video.mp4', 1, 4),"
                       " (15, 11, 'ar', 'gone.jpg', 2, 3),"
                       " (16, 12, 'bk2', 'Ferie 2023/a.jpg', 0, 2), (17, 12, 'casa', 'a.jpg', 1, 4)"),
        QStringLiteral(
            "INSERT INTO tags (file_id, tag) VALUES (12, 'ferie'), (12, 'Été'), (1, 'vacanze'), (7, 'roma')"),
        QStringLiteral(
            "INSERT INTO settings (device_id, key, value) VALUES ('pixel-1', 'device_name', 'Pixel di Anna')"),
    };
}

} // namespace corvanta::testing
