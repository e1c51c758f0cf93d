#pragma once

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/clock.h"
#include "volumes/volume_details.h"

class QLabel;
class QLineEdit;
class QCheckBox;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace corvanta {

// What the edit window answers. Only the removal question's confirmation deletes;
// Escape, the close button or a window that goes answer Cancel.
enum class VolumeEditAnswer {
    Save,
    Cancel,
    Delete,
};

// The edit window of one volume over its working copy.
class VolumeEditDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VolumeEditDialog)
public:
    VolumeEditDialog(DiskDetailsConfig config, Volume volume, VolumeEditState state, QWidget *parent);
    ~VolumeEditDialog() override;

    const VolumeEditState &state() const { return m_state; }
    VolumeEditAnswer answer() const { return m_answer; }
    // The notice at the bottom, empty when none shows.
    QString noticeText() const;

    QCoro::Task<> confirmDeleteVolume();
    QCoro::Task<> saveVolumeAndRescueOrphans();
    QCoro::Task<> chooseBackupFolder();

private:
    void finishWith(VolumeEditAnswer answer);
    void readFields();
    void redraw();
    void showNotice(const QString &text);
    // A backup folder no scan folder short of the system root can hold: the notice, and true.
    bool refuseBackupFolder();

    DiskDetailsConfig m_config;
    Volume m_volume;
    VolumeEditState m_state;
    VolumeEditAnswer m_answer = VolumeEditAnswer::Cancel;
    QLineEdit *m_name;
    QLineEdit *m_scanFolder;
    QCheckBox *m_ignored;
    QCheckBox *m_backup;
    QCheckBox *m_orphanOnly;
    QWidget *m_backupPart;
    QLabel *m_backupFolder;
    QLabel *m_notice;
    Timer m_noticeTimer;
};

// The volume manager: every volume with its figures; a row opens its edit window.
class DiskDetailsDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DiskDetailsDialog)
public:
    DiskDetailsDialog(DiskDetailsConfig config, QWidget *parent);
    ~DiskDetailsDialog() override;

    bool loading() const { return m_loading; }
    bool backupWaitNotice() const { return m_backupWaitNotice; }
    const VolumeStats &stats() const { return m_stats; }

    // Reads the rows and the figures; applied only while the dialog is still shown.
    QCoro::Task<> loadVolumeStats();
    // Shows the edit window of one volume and applies its answer.
    QCoro::Task<> editVolume(Volume volume);
    // The edit window open now, if any.
    VolumeEditDialog *editWindow() const { return m_edit; }

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void changed();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void redraw();
    QWidget *buildRow(const Volume &volume);
    void rescanFromRow(const Volume &volume);
    void addFolder();

    DiskDetailsConfig m_config;
    VolumeStats m_stats;
    bool m_loading = true;
    bool m_backupWaitNotice = false;
    QVBoxLayout *m_body;
    QWidget *m_content = nullptr;
    QPointer<VolumeEditDialog> m_edit;
};

// Shows the volume manager over the window and completes when it has closed.
QCoro::Task<> showDiskDetailsDialog(QObject *uiContext, DiskDetailsConfig config);

} // namespace corvanta
