#pragma once

#include <QToolButton>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/clock.h"
#include "shell/home_icons.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QVBoxLayout;

namespace corvanta {

class AppLocalizations;
class BackupNowButton;
class ElidedLabel;
class HomeCommands;
class HomeController;

// A tool button with an orange dot on its corner while the dot is on.
class DotButton final : public QToolButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DotButton)
public:
    using QToolButton::QToolButton;
    void setDot(bool on);
    bool hasDot() const { return m_dot; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_dot = false;
};

// One status line of a running job: text, progress bar and optional stop button.
class StatusLine final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusLine)
public:
    explicit StatusLine(bool withStop, QWidget *parent = nullptr);
    void set(const QString &text, std::optional<double> progress);
    QString text() const;
    // The bar's fill 0..1, none when indeterminate.
    std::optional<double> progress() const;
    QToolButton *stopButton() const { return m_stop; }

private:
    ElidedLabel *m_text;
    QProgressBar *m_bar;
    QToolButton *m_stop = nullptr;
};

// The strip across the top of the home screen: search, filters, view buttons,
// counter, safety chip, pills, browser, tools, settings, help, and the status
// lines of the running jobs. Updated from the controller on every redraw.
class ControlPanel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ControlPanel)
public:
    ControlPanel(HomeController &home, std::shared_ptr<HomeCommands> commands, QWidget *parent = nullptr);

    void sync();
    // The minimum height the panel reserves for the lines shown.
    int reservedHeight() const;

    // For the screen's tests and the tools menu.
    QLineEdit *searchField() const { return m_search; }
    QToolButton *chip() const { return m_chip; }
    BackupNowButton *backupNowButton() const { return m_backupNow; }
    DotButton *toolsButton() const { return m_tools; }
    DotButton *browserButton() const { return m_browser; }
    QLabel *counter() const { return m_counter; }
    StatusLine *scanLine() const { return m_scanLine; }
    StatusLine *backupLine() const { return m_backupLine; }
    StatusLine *mirrorLine() const { return m_mirrorLine; }
    StatusLine *thumbnailLine() const { return m_thumbLine; }
    QWidget *countdownLine() const { return m_countdown; }
    QLabel *pauseLine() const { return m_pause; }
    QToolButton *recentreButton() const { return m_recentre; }
    QToolButton *homeButton() const { return m_home; }
    QLabel *usbPill() const { return m_usbPill; }

    // The control panel's own button actions.
    void stopScanPressed();
    void stopBackupPressed();
    void stopThumbnailsPressed();
    void startNowPressed();
    void thumbnailsNowPressed();
    void thumbnailsNotNowPressed();
    void openLocationBrowserTap();
    void openToolsMenu();

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QToolButton *iconButton(HomeIcon icon);
    // The counter's secondary click or long press during a text search.
    void counterExport();
    void syncStatusLines(const AppLocalizations &t);

    HomeController &m_homeCtl;
    std::shared_ptr<HomeCommands> m_commands;
    QLineEdit *m_search;
    QToolButton *m_searchMode;
    QList<QToolButton *> m_mediaButtons;
    QToolButton *m_map;
    QToolButton *m_recentre;
    QToolButton *m_home;
    QLabel *m_counter;
    QToolButton *m_chip;
    QWidget *m_backupNowSlot;
    BackupNowButton *m_backupNow;
    static constexpr int kPillSlotWidth = 240;
    static constexpr int kPillSpacing = 4;
    QWidget *m_pillSlot;
    QLabel *m_usbPill;
    QLabel *m_phonePill;
    QLabel *m_thumbPill;
    DotButton *m_browser;
    DotButton *m_tools;
    QToolButton *m_settings;
    QToolButton *m_help;
    StatusLine *m_scanLine;
    QLabel *m_pause;
    StatusLine *m_backupLine;
    StatusLine *m_mirrorLine;
    StatusLine *m_thumbLine;
    QWidget *m_countdown;
    QLabel *m_countdownText;
    Timer m_longPress;
};

// Opens the help: the map is hidden first and shown again when the guide closes.
QCoro::Task<> openGuide(HomeController &home, HomeCommands &commands);

} // namespace corvanta
