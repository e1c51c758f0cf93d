/*
 * Refreshes the dashboard's totals with five selects that run independently and may answer in any
 * order. homeTotals starts each one through runTotal, which passes the answer to a small store
 * function; that function writes one field and leaves the others alone. The controller's totals
 * are the state they share.
 */
#include "shell/home_totals.h"

#include <QPointer>

#include <functional>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "map/pin_queries.h"
#include "shell/home_controller.h"

namespace corvanta {

namespace {

using Store = std::function<void(HomeController &, const std::optional<ResultRow> &)>;

// Holds the catalogue until the answer is in.
QCoro::Task<std::optional<ResultRow>> selectTotal(std::shared_ptr<const SqlExecutor> db, QString sql)
{
    co_return co_await selectFirstOrNull(customSelect(*db, sql));
}

// An answer after the controller is gone, or the screen went away, is dropped.
void runTotal(HomeController &home, std::shared_ptr<const SqlExecutor> db, QString sql, Store store)
{
    runDetached<std::optional<ResultRow>>(&home, selectTotal(std::move(db), std::move(sql)),
        [&home, store = std::move(store)](std::optional<ResultRow> row) {
            if (home.mounted())
                store(home, row);
        });
}

// Builds a store for one field, picked by member pointer. The column name is kept as a bare
// pointer and read only when the answer arrives, so it must be a string literal or live as long.
Store integerInto(qint64 HomeTotals::*field, const char *column)
{
    return [field, column](HomeController &home, const std::optional<ResultRow> &row) {
        // Read afresh on each answer: a copy taken when the selects were sent would undo fields
        // stored since.
        HomeTotals totals = home.totals();
        totals.*field = row ? readColumn<qint64>(*row, QString::fromLatin1(column)) : 0;
        home.setTotals(totals);
    };
}

} // namespace

void homeTotals(HomeController &home, std::shared_ptr<const SqlExecutor> db)
{
    runTotal(home, db, QStringLiteral("SELECT COALESCE(SUM(size), 0) as s FROM files"),
        integerInto(&HomeTotals::totalBytes, "s"));
    runTotal(home, db, QStringLiteral("SELECT COUNT(*) as c FROM copies"), integerInto(&HomeTotals::copyCount, "c"));
    runTotal(home, db, QStringLiteral("SELECT COUNT(*) as c FROM files"), integerInto(&HomeTotals::totalFiles, "c"));
    runTotal(home, db, unsafeBytesQuery(), integerInto(&HomeTotals::unsafeBytes, "s"));
    // MAX over no matching rows still gives one row, holding NULL.
    runTotal(home, db, QStringLiteral("SELECT MAX(last_seen) as t FROM volumes WHERE is_backup = 1"),
        [](HomeController &h, const std::optional<ResultRow> &row) {
            // No backup volume, or none ever seen: the last value stays.
            const std::optional<qint64> t = row ? readOptionalColumn<qint64>(*row, u"t") : std::nullopt;
            if (!t)
                return;
            HomeTotals totals = h.totals();
            totals.lastBackupAt = *t;
            h.setTotals(totals);
        });
}

} // namespace corvanta
