#pragma once

#include <QString>
#include <QStringList>

#include <memory>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"

namespace corvanta::testing {

// Each row's values joined with "|", in the statement's order.
inline QStringList joinedRows(CatalogueDatabase &db, const QString &sql)
{
    QStringList out;
    for (const ResultRow &row : runTask(selectRows(customSelect(db, sql)))) {
        QStringList values;
        for (const SqlValue &v : row.values())
            values << v.displayText();
        out << values.join(QLatin1Char('|'));
    }
    return out;
}

// A controller fixture's catalogue, read back as text so tests compare whole rows.
class CatalogueText {
protected:
    void exec(const QString &sql, SqlArgs args = {}) { runTask(executeSql(*db, sql, std::move(args))); }
    QStringList rows(const QString &sql) { return joinedRows(*db, sql); }
    qint64 count(const QString &table)
    {
        return rows(QStringLiteral("SELECT COUNT(*) FROM ") + table).value(0).toLongLong();
    }

    // A volume row as the parts read it (label "V<id>"); mounting it is the caller's.
    struct VolumeRow {
        qint64 id = 0;
        QString serial;
        QString scanFrom;
        bool isBackup = false;
        int type = 0;
        bool ignored = false;
    };
    void insertVolume(const VolumeRow &v)
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, serial_number, scan_from, is_backup, ignored, "
                            "type) VALUES (?, ?, '', ?, ?, ?, ?, ?)"),
            sqlArgs(v.id, QStringLiteral("V%1").arg(v.id), v.serial, v.scanFrom, v.isBackup, v.ignored, v.type));
    }

    std::shared_ptr<CatalogueDatabase> db;
};

} // namespace corvanta::testing
