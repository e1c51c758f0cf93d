#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

class QObject;

namespace corvanta {

// The last `maxLines` lines of a text file (LF, CRLF and CR each end a line), joined
// with "\n". Read from the end in blocks, so a long log is never loaded whole; any
// error, or no file, gives the empty text.
QString readLastLines(const QString &path, int maxLines);

// The last 150 lines of the running log (off the event loop); never fails.
QCoro::Task<QString> readRecentLog();

// What the viewer shows: its title, the lines (or the empty-log text) and the button.
struct LogViewerContent {
    QString title;
    QString text;
    QString closeLabel;
};

// Opens the viewer over the window of `uiContext` without waiting for it; set by the
// screens' side when the library loads, replaced in tests. Answers the one it replaced.
using LogViewerPresenter = std::function<void(QObject *uiContext, const LogViewerContent &content)>;
LogViewerPresenter setLogViewerPresenter(LogViewerPresenter presenter);

} // namespace corvanta
