#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace corvanta {

// What the phone merge needs of the layers around the phone link; the shell
// implements it.
class MergeHost {
public:
    virtual ~MergeHost() = default;

    // Scans leave the messaging apps' folders out (the phone app's preference).
    virtual bool skipWhatsApp() const = 0;
    // The host's Trash; false for every refusal or failure.
    virtual QCoro::Task<bool> moveToSystemTrash(QString path) = 0;
    virtual QCoro::Task<> refreshTrashNotice() = 0;
    virtual QCoro::Task<QStringList> listPendingDeletions() = 0;
    // Video positions read again, not awaited.
    virtual void startReadVideoLocations() = 0;
};

} // namespace corvanta
