#pragma once

#include <qcoro/qcorotask.h>

namespace corvanta {

class SqlExecutor;

// Records the file in backup_orphan_log when every one of its copies lies on a backup
// volume (a copy without a volume counts as not on one); true when it did, also when
// the fingerprint was logged before. The notice itself is refreshed by the caller.
QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &catalogue, qint64 fileId);

} // namespace corvanta
