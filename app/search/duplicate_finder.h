#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace corvanta {

class DuplicatesHost;

// The tools menu's "dupes": the three searches under a progress dialog, then the
// no-duplicates notice or the review.
class DuplicateFinder final {
    Q_DISABLE_COPY_MOVE(DuplicateFinder)
public:
    explicit DuplicateFinder(DuplicatesHost &host)
        : host(host)
    { }

    // Never throws; every failure ends in the log.
    QCoro::Task<> findDuplicates();

private:
    DuplicatesHost &host;
};

} // namespace corvanta
