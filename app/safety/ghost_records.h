#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

class SqlExecutor;

// A file whose copies all lost their path: no bytes of it are known anywhere.
struct GhostFile {
    qint64 fileId = 0;
    QString hash;
    QString name;
    std::optional<qint64> createdAt; // capture time, epoch ms
};

// The ghosts, newest capture time first.
QCoro::Task<QList<GhostFile>> listGhostFiles(const SqlExecutor &catalogue);
// Removes each file still a ghost (copies left, none with a path; tested inside its
// own transaction) with its copies and tags; answers how many went.
QCoro::Task<qint64> removeGhostFiles(const SqlExecutor &catalogue, QList<qint64> fileIds);
// The local "YYYY-MM-DD" of a capture time above 0, else empty.
QString ghostDateText(const GhostFile &file);

// The clean-up's dialogs: the choice (the ids ticked, or none when not confirmed) and
// the notices, which are not waited for. Set by the screens' side, replaced in tests.
struct GhostScreens {
    std::function<QCoro::Task<std::optional<QList<qint64>>>(QObject *uiContext, QList<GhostFile> files)> choose;
    std::function<void(QObject *uiContext, QString title, QString text)> inform;
};
// Answers the screens it replaced.
GhostScreens setGhostScreens(GhostScreens screens);
const GhostScreens &ghostScreens();

} // namespace corvanta
