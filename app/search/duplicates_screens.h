#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// The progress dialog of the duplicate searches: no buttons, not dismissed by a click
// outside, Escape or its close button; only the finder closes it.
class DuplicatesProgressDialog {
public:
    virtual ~DuplicatesProgressDialog() = default;
    virtual void setPhase(const QString &phase) = 0;
    // Closes it when it is still open.
    virtual void close() = 0;
};

// The finder's own screens; the widget side registers them at library load.
class DuplicatesScreens {
public:
    virtual ~DuplicatesScreens() = default;
    virtual std::unique_ptr<DuplicatesProgressDialog> openProgress(QObject *uiContext, const QString &phase) = 0;
    // noDuplicatesDialog, awaited until its OK closes it.
    virtual QCoro::Task<> showNoDuplicates(QObject *uiContext) = 0;
};

std::shared_ptr<DuplicatesScreens> setDuplicatesScreens(std::shared_ptr<DuplicatesScreens> screens);
std::shared_ptr<DuplicatesScreens> duplicatesScreens();

// The body of noDuplicatesDialog.
QString noDuplicatesBodyText();

} // namespace corvanta
