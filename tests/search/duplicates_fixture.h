#pragma once

#include <QString>

#include <optional>

#include "catalogue/sqlite_connection.h"
#include "kit/catalogue_fixture.h"
#include "kit/log_lines.h"

namespace corvanta::testing {

// A real catalogue with small writers for the rows the duplicate searches read.
class DuplicatesCatalogueTest : public CatalogueTest {
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        LogService::initSync();
    }
    QStringList messages() const { return logMessagesIn(home.supportFolder()); }
    void addVolume(qint64 id, const QString &label, const QString &root = QString(),
                   std::optional<QString> scanFrom = std::nullopt, std::optional<QString> serial = std::nullopt)
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, serial_number) VALUES (?, ?, ?, ?, ?)"),
             sqlArgs(id, label, root, scanFrom, serial));
    }
    void addFile(qint64 id, const QString &hash, const QString &name, int mediaType = 0,
                 std::optional<qint64> createdAt = std::nullopt, qint64 size = 100)
    {
        exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
             sqlArgs(id, hash, name, size, mediaType, createdAt));
    }
    void addCopy(qint64 id, qint64 fileId, std::optional<qint64> volumeId, const QString &path, int status = 0,
                 const QString &device = QString())
    {
        exec(QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?, ?)"),
             sqlArgs(id, fileId, device, path, status, volumeId));
    }
    qint64 count(const QString &sql) { return scalar(sql); }
};

} // namespace corvanta::testing
