#pragma once

#include <QString>

#include <exception>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The app-wide diagnostic line. Safe from any thread; never throws.
void log(const QString &message);

// The application-support folder, created with its parents.
QCoro::Task<QString> appSupportDir();
QString appSupportDirSync();

class LogService final {
public:
    // Opens "corvanta.log" in the support folder (rotating it once when it is larger
    // than 5 MiB), writes the header and routes Qt's messages into it. Runs once.
    static QCoro::Task<> init();
    static void initSync();
    // Appends to the existing log without rotating it and without a header: for a
    // copy that must not disturb the running copy's file.
    static void attachWithoutRotation();

    // The current log file, empty before init.
    static QString logFile();
    // True while lines reach the log file (false before init and when it could not be opened).
    static bool writesToFile();

    // Error hooks: two lines each, "<PREFIX><what>" and "STACK: <trace>".
    static void logFrameworkError(const QString &what, const QString &stack);
    static void logUncaughtError(const QString &what, const QString &stack);

    // Tests only: closes the file and forgets the state, so init can run again.
    static void resetForTesting();
};

// A message of Qt's (or of the web engine through it) as one line: its lines trimmed and
// joined with " | ", blank ones dropped, so every entry of the log stays one line.
QString qtMessageLine(const QString &message);

// One time-stamped line in the log file's format; for tests and the viewer.
QString formatLogLine(const QDateTime &when, const QString &message);
QString formatLogHeader(const QDateTime &when, int extraMicros = 0);

// The backtrace of the calling site, one frame per line; empty where none can be had.
QString currentStackTrace();

// Text of an exception in flight (std::exception's what(), else a generic text).
QString describeException(std::exception_ptr error);

} // namespace corvanta
