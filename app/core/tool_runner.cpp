/*
 * Runs an external program without blocking the event loop and returns its exit code and both
 * outputs. The coroutine waits first for the start to be decided and then for the end, while
 * signal handlers collect the output. A program that can't start ends in an exception; one that
 * starts but fails or runs out of time ends in a result.
 */
#include "core/tool_runner.h"

#include <QProcess>

#include <stdexcept>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "core/completer.h"
#include "platform/clock.h"

namespace corvanta {

// The parameters are taken by value because the coroutine goes on using its own copies after the
// caller's have gone. No timeout means waiting without limit.
QCoro::Task<ToolRunResult> runProcessWithTimeout(
    QString program, QStringList arguments, std::optional<qint64> timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // A tool that reads its standard input meets the end at once and doesn't wait for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    QByteArray output;
    QByteArray errors;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
        [&process, &output] { output += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
        [&process, &errors] { errors += process.readAllStandardError(); });
    process.start(QIODevice::ReadOnly);
    // A program that cannot run ends the start with NotRunning; no need to wait out
    // a start-up time limit.
    if (process.state() == QProcess::Starting) {
        Completer startDecided;
        QObject::connect(&process, &QProcess::stateChanged, &process, [&startDecided](QProcess::ProcessState state) {
            if (state != QProcess::Starting)
                startDecided.complete();
        });
        co_await startDecided.future();
    }
    if (process.state() != QProcess::Running)
        throw std::runtime_error(process.errorString().toStdString());
    if (process.processChannelMode() != QProcess::SeparateChannels || process.readChannelCount() < 2) {
        process.kill();
        process.waitForFinished(kToolKillGraceMs);
        throw std::runtime_error("stdio is not connected");
    }

    bool timedOut = false;
    Timer limit;
    Timer grace;
    if (timeoutMs) {
        // The program is first asked to end and is killed only if it is still there after
        // kToolKillGraceMs.
        limit.startSingleShot(*timeoutMs, [&] {
            timedOut = true;
            process.terminate();
            grace.startSingleShot(kToolKillGraceMs, [&process] { process.kill(); });
        });
    }
    // A program that has already ended is not waited for.
    if (process.state() != QProcess::NotRunning)
        co_await qCoro(&process, &QProcess::finished);
    // Both timers stop before the result is built, so a late timeout can't change it.
    limit.stop();
    grace.stop();
    output += process.readAllStandardOutput();
    errors += process.readAllStandardError();

    ToolRunResult result;
    // -1 stands for a timeout or a crash. A timed-out program gets it even if it ended itself with
    // code 0; the output gathered so far is still returned.
    result.exitCode = timedOut ? -1 : (process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1);
    result.output = output;
    result.errorText = QString::fromUtf8(errors);
    co_return result;
}

} // namespace corvanta
