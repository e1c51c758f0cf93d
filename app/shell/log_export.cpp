/*
 * Copies the log to a time-stamped file on the desktop and reports the outcome. The coroutine
 * chooses the paths, leaves the copying to a pool thread so the interface stays responsive, and
 * resumes with an error text or none, which decides the notice.
 */
#include "shell/log_export.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "core/detached.h"
#include "platform/clock.h"
#include "shell/home_controller.h"
#include "shell/system_open.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr qint64 kNoticeMs = 4'000;
constexpr qint64 kCopyBlock = 256 * 1024;

} // namespace

// The name is exact to the minute, so a second export within the same minute replaces the first.
QString logExportFileName(const QDateTime &localTime)
{
    return QStringLiteral("corvanta_log_") + localTime.toString(QStringLiteral("yyyyMMdd_HHmm"))
        + QStringLiteral(".log");
}

std::optional<QString> copyLogFile(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return in.errorString();
    qint64 left = in.size();
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return out.errorString();
    while (left > 0) {
        const QByteArray block = in.read(std::min(left, kCopyBlock));
        // The source became shorter than measured, or reading failed. Returning without commit()
        // discards the partial copy and leaves an existing target as it was.
        if (block.isEmpty())
            return in.error() != QFileDevice::NoError ? in.errorString() : QStringLiteral("fine del file inattesa");
        if (out.write(block) != block.size())
            return out.errorString();
        left -= block.size();
    }
    if (!out.commit())
        return out.errorString();
    return std::nullopt;
}

QCoro::Task<> HomeController::exportLog()
{
    const QString source = logFilePath();
    std::optional<QString> error;
    QString target;
    QString name;
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        error = QStringLiteral("log non trovato");
    } else {
        name = logExportFileName(clock().localNow());
        target = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QLatin1Char('/') + name;
        QFuture<std::optional<QString>> copying
            = QtConcurrent::run([source, target] { return copyLogFile(source, target); });
        error = co_await copying;
    }
    // Fetched after the wait, so the notice uses the language current at that moment.
    const AppLocalizations &t = currentTexts();
    if (error) {
        showNotice(t.logExportFailedText(*error), kNoticeMs);
        co_return;
    }
    // Detached, so the notice doesn't wait for the file to be revealed.
    runDetached(revealInFinder(target));
    showNotice(t.logCopiedToDesktopText(name), kNoticeMs);
}

} // namespace corvanta
