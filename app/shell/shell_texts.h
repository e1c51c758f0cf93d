#pragma once

#include <QString>

namespace corvanta {

// The shell's own dialog texts in the current interface language.
struct ShellTexts {
    QString appAlreadyRunning;
    QString anotherInstanceActive;
    QString ok;
    QString fullDiskAccess;
    QString fullDiskAccessSteps;
    QString later;
    QString openSettings;
    QString startupErrorTitle;
    QString startupErrorText;
    QString supportFolderErrorText;
    QString startupHints[2];
};

ShellTexts shellTexts();

} // namespace corvanta
