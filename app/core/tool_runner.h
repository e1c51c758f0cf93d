#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The outcome of one tool run; exitCode is -1 when the time limit stopped it.
struct ToolRunResult {
    int exitCode = -1;
    QByteArray output;
    QString errorText;
};

// Runs a command-line tool with an argument list (never a shell) in the program's
// environment, collecting both streams while it runs. At the time limit (on the app
// clock) it gets SIGTERM, and SIGKILL 2 s later if it is still there; either way the
// result is -1 with the output read so far. Throws when the tool cannot be started,
// and "stdio is not connected" when its output streams are not ours to read.
QCoro::Task<ToolRunResult> runProcessWithTimeout(
    QString program, QStringList arguments, std::optional<qint64> timeoutMs = std::nullopt);

constexpr qint64 kToolKillGraceMs = 2'000;
// The limit of runs that would otherwise have none: no tool holds a request for good.
constexpr qint64 kToolDefaultLimitMs = 60'000;

} // namespace corvanta
