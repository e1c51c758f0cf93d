#pragma once

#include <QDialog>

#include <optional>

#include "platform/clock.h"

class QLabel;
class QPushButton;

namespace corvanta {

// Asks how deep a manual scan goes and answers "find new files" by itself after ten
// seconds, so a scan that was started and left alone still runs. The countdown ticks on
// the clock seam.
class ScanCountdownDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScanCountdownDialog)
public:
    explicit ScanCountdownDialog(QWidget *parent = nullptr);
    ~ScanCountdownDialog() override;

    int secondsLeft() const { return m_secondsLeft; }
    QString countdownText() const;
    // true "all files", false "find new files" or the countdown's end, none when closed.
    std::optional<bool> answer() const;
    QPushButton *allFilesButton() const { return m_allFiles; }
    QPushButton *newFilesButton() const { return m_newFiles; }

private:
    void tick();
    void finishWith(bool allFiles);

    int m_secondsLeft;
    Timer m_countdown;
    QLabel *m_text;
    QPushButton *m_allFiles;
    QPushButton *m_newFiles;
};

} // namespace corvanta
