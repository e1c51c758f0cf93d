/*
 * Gives catalogue tests a database and a settings store in a temporary home, plus helpers that run
 * SQL to its end and return plain values. The helpers go through awaitTask, so a failing statement
 * throws in the test body and can be checked there. The database and the store are built with the
 * fixture, before SetUp runs, and are released in TearDown, store first.
 */
#pragma once

#include <QFile>
#include <QString>

#include <memory>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"

namespace corvanta::testing {

// Runs a task to its end like runTask, but gives its exception back to the caller
// (QCoro::waitFor never returns when the task throws).
template<typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        // The task and the error slot are passed as parameters, not captured: a coroutine keeps
        // its parameters in its frame, while captures belong to the lambda object, which may be
        // gone when it resumes.
        runTask([](QCoro::Task<T> t, std::exception_ptr &e) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
        }(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        // The optional gives the wrapper something to return after a failure, so T needs no
        // default constructor.
        std::optional<T> result = runTask([](QCoro::Task<T> t, std::exception_ptr &e) -> QCoro::Task<std::optional<T>> {
            try {
                co_return co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
            co_return std::nullopt;
        }(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
        // With no error stored, the task returned normally and the optional holds its value.
        return std::move(*result);
    }
}

// A catalogue in a temporary support folder, with small synchronous helpers.
class CatalogueTest : public TempHomeTest {
protected:
    void SetUp() override { LogService::resetForTesting(); }
    void TearDown() override
    {
        // The store was built on *db, so it must go before the database does.
        settings.reset();
        db.reset();
        LogService::resetForTesting();
    }

    QString dbPath() const { return home.supportFolder() + QStringLiteral("/corvanta.db"); }

    void exec(const QString &sql, SqlArgs args = {}) { awaitTask(executeSql(*db, sql, std::move(args))); }
    std::vector<ResultRow> rows(const QString &sql) { return awaitTask(selectRows(customSelect(*db, sql))); }
    qint64 scalar(const QString &sql)
    {
        // The value is read by column name, so the statement must name its result v, as in SELECT
        // COUNT(*) AS v.
        return readColumn<qint64>(awaitTask(firstRowOf(customSelect(*db, sql))), u"v");
    }

    // A connection of its own to the same file, as another program would open it.
    std::unique_ptr<SqliteConnection> side(int busyMs = 0)
    {
        return SqliteConnection::open(dbPath(), SqliteConnection::Mode::ReadWriteCreate, busyMs);
    }

    static QByteArray fileBytes(const QString &path)
    {
        QFile file(path);
        // A file that can't be opened gives the same empty result as an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList logLines() const
    {
        QFile file(home.supportFolder() + QStringLiteral("/corvanta.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::unique_ptr<CatalogueDatabase> db = std::make_unique<CatalogueDatabase>();
    // Members are initialised in the order they are declared, so db has to stay above this line
    // that dereferences it.
    std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(*db);
};

} // namespace corvanta::testing
