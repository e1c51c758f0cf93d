#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "core/log_service.h"

namespace corvanta::testing {

// The log file's lines without their date and time, for tests that compare messages.
inline QStringList logFileLines()
{
    QFile file(LogService::logFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  "));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << QString(line).remove(stamp);
    return lines;
}

// The messages of the log in a support folder, without their time stamps and the
// header lines that open each run.
inline QStringList logMessagesIn(const QString &supportFolder)
{
    QFile file(supportFolder + QStringLiteral("/corvanta.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("===")))
            out << line.mid(21);
    }
    return out;
}

} // namespace corvanta::testing
