/*
 * Shows the catalogue's volumes in a manager window where one volume at a time can be edited,
 * removed or rescanned. Opening the manager starts a load; when the figures arrive the list is
 * rebuilt, and a tap on a row opens an edit window. That window works on its own state and leaves
 * an answer, on which the manager writes or deletes the row and reloads; a rescue of orphaned
 * files is the exception, written by the edit window itself. Coroutines may resume after their
 * window has gone, so they watch it through a QPointer.
 */
#include "dialogs/disk_details_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

#include <qcoro/qcorofuture.h>

#include "core/completer.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "dialogs/disk_details_text.h"
#include "dialogs/flow_layout.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// How long a notice in the edit window stays up, in milliseconds.
constexpr qint64 kNoticeMs = 4000;
constexpr qint64 kMobileType = 2;
constexpr qint64 kOtherType = 3;

// Completes when the dialog has finished or is gone, whichever comes first: a dialog
// deleted with its parent never sends `finished`.
QCoro::Task<> dialogClosed(QDialog *dialog)
{
    // Both connections share the completer, so it outlives this coroutine's callers and the
    // dialog. A dialog that finishes and is deleted later completes it twice, which the completer
    // has to accept.
    auto closed = std::make_shared<Completer>();
    QObject::connect(dialog, &QDialog::finished, dialog, [closed] { closed->complete(); });
    // Connected without a context object, unlike the line above, since the dialog is itself what
    // is being destroyed.
    QObject::connect(dialog, &QObject::destroyed, [closed] { closed->complete(); });
    QFuture<void> future = closed->future();
    co_await future;
}

// Labels, paths and names come from disks and users; plain text keeps a name such as "<b>x</b>"
// from being rendered as markup.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The type is tested before the backup flag, so a backup volume of type 2 keeps the phone glyph;
// its backup role then shows in the colour and the badge.
QString iconGlyph(const Volume &volume)
{
    if (volume.type == kMobileType)
        return QStringLiteral("📱");
    if (volume.type == kOtherType)
        return QStringLiteral("🔌");
    return volume.isBackup ? QStringLiteral("🛡") : QStringLiteral("💽");
}

// The first match wins: a volume that is both ignored and a backup is grey, and a backup of type 3
// is orange rather than blue. An empty string leaves the label in the theme's own colour.
QString iconColour(const Volume &volume)
{
    if (volume.ignored)
        return QStringLiteral("grey");
    if (volume.isBackup)
        return QStringLiteral("orange");
    if (volume.type == kOtherType)
        return QStringLiteral("#2f6fdb");
    return QString();
}

QLabel *iconLabel(const Volume &volume, QWidget *parent)
{
    QLabel *icon = plainLabel(iconGlyph(volume), parent);
    const QString colour = iconColour(volume);
    if (!colour.isEmpty())
        icon->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return icon;
}

// A row of the list: a tap anywhere outside its buttons opens the edit window.
class VolumeRow final : public QFrame {
public:
    VolumeRow(std::function<void()> onTap, QWidget *parent)
        : QFrame(parent)
        , m_onTap(std::move(onTap))
    { }

protected:
    // Labels pass mouse events they don't use up to the row, while the tool buttons keep theirs,
    // so pressing a button doesn't also run the row's tap.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QFrame::mouseReleaseEvent(event);
        if (m_onTap)
            m_onTap();
    }

private:
    std::function<void()> m_onTap;
};

} // namespace

// --- the edit window ---

VolumeEditDialog::VolumeEditDialog(DiskDetailsConfig config, Volume volume, VolumeEditState state, QWidget *parent)
    : QDialog(parent)
    , m_config(std::move(config))
    , m_volume(std::move(volume))
    , m_state(std::move(state))
{
    const AppLocalizations &texts = currentTexts();
    setObjectName(QStringLiteral("volumeEdit"));
    setWindowTitle(m_volume.label);
    setModal(true);
    setMinimumWidth(440);
    auto *layout = new QVBoxLayout(this);

    auto *header = new QHBoxLayout;
    header->addWidget(iconLabel(m_volume, this));
    QLabel *title = plainLabel(m_volume.label, this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title, 1);
    layout->addLayout(header);

    QString kind = m_volume.rootPath + QStringLiteral("  ·  ") + volumeTypeWord(m_volume.type);
    if (m_volume.isBackup)
        kind += QStringLiteral(" (backup)");
    layout->addWidget(plainLabel(kind, this));
    // Sizes are optional, and a volume without a known total gets no size line at all.
    if (m_volume.totalSize)
        layout->addWidget(plainLabel(
            texts.volumeSizeAndScanDateText(formatDiskSize(m_volume.totalSize), diskDateText(m_volume.lastScanned)),
            this));
    if (m_state.driveFreeBytes) {
        const QString free = formatDiskSize(m_state.driveFreeBytes);
        // Used space is derived, not stored: with a total of 500 GB and 120 GB free the line says
        // 380 GB used and 120 GB free. Without a total there is nothing to subtract from, so the
        // free space stands alone.
        layout->addWidget(plainLabel(m_volume.totalSize
                ? texts.spaceUsedText(formatDiskSize(*m_volume.totalSize - *m_state.driveFreeBytes))
                    + QStringLiteral("  ·  ") + texts.spaceFreeText(free)
                : texts.freeSpaceText(free),
            this));
    }

    layout->addWidget(plainLabel(texts.volumeNameText(), this));
    m_name = new QLineEdit(m_state.labelText, this);
    m_name->setObjectName(QStringLiteral("volumeName"));
    layout->addWidget(m_name);

    layout->addWidget(plainLabel(texts.scanStartingFolderLabelText(), this));
    auto *scanLine = new QHBoxLayout;
    // The mount root has three cases: a path is shown in front of the field as a fixed prefix, an
    // empty one adds no prefix, and none means that the drive is not connected, which the line
    // below the field says.
    if (m_state.mountRoot && !m_state.mountRoot->isEmpty())
        scanLine->addWidget(plainLabel(*m_state.mountRoot, this));
    m_scanFolder = new QLineEdit(m_state.scanFolderText, this);
    m_scanFolder->setObjectName(QStringLiteral("scanFolder"));
    m_scanFolder->setPlaceholderText(m_volume.rootPath);
    scanLine->addWidget(m_scanFolder, 1);
    layout->addLayout(scanLine);
    if (!m_state.mountRoot)
        layout->addWidget(plainLabel(texts.driveNotConnectedText(), this));

    m_ignored = new QCheckBox(texts.ignoreThisVolumeText(), this);
    m_ignored->setObjectName(QStringLiteral("ignoreVolume"));
    m_ignored->setToolTip(texts.wontBeScannedAutomaticallyText());
    m_ignored->setChecked(m_state.ignored);
    layout->addWidget(m_ignored);
    m_backup = new QCheckBox(texts.backupDiskText(), this);
    m_backup->setObjectName(QStringLiteral("backupVolume"));
    m_backup->setToolTip(texts.duplicatesCountAsSafeCopyText());
    m_backup->setChecked(m_state.isBackup);
    layout->addWidget(m_backup);

    // Groups everything that matters only for a backup disk, so redraw() can show or hide it as
    // one widget.
    m_backupPart = new QWidget(this);
    auto *backupLayout = new QVBoxLayout(m_backupPart);
    backupLayout->setContentsMargins(0, 0, 0, 0);
    backupLayout->addWidget(plainLabel(texts.backupFolderLabelText(), m_backupPart));
    auto *folderLine = new QHBoxLayout;
    m_backupFolder = plainLabel(QString(), m_backupPart);
    m_backupFolder->setObjectName(QStringLiteral("backupFolder"));
    folderLine->addWidget(m_backupFolder, 1);
    auto *browse = new QPushButton(texts.browseText(), m_backupPart);
    browse->setObjectName(QStringLiteral("browseBackupFolder"));
    folderLine->addWidget(browse);
    backupLayout->addLayout(folderLine);
    m_orphanOnly = new QCheckBox(texts.useOnlyForOrphanedFilesText(), m_backupPart);
    m_orphanOnly->setObjectName(QStringLiteral("orphanOnly"));
    m_orphanOnly->setToolTip(texts.orphanedFilesOnlyHintText());
    m_orphanOnly->setChecked(m_state.orphanOnly);
    backupLayout->addWidget(m_orphanOnly);
    auto *rescue = new QPushButton(QStringLiteral("🛡 ") + texts.moveOrphanedFilesHereText(), m_backupPart);
    rescue->setObjectName(QStringLiteral("moveOrphans"));
    backupLayout->addWidget(rescue);
    layout->addWidget(m_backupPart);

    m_notice = plainLabel(QString(), this);
    m_notice->setObjectName(QStringLiteral("notice"));
    // A refusal names two folders and its reason: cut to one line it says nothing.
    m_notice->setWordWrap(true);
    m_notice->hide();
    layout->addWidget(m_notice);

    auto *buttons = new QHBoxLayout;
    auto *remove = new QPushButton(texts.removeText(), this);
    remove->setObjectName(QStringLiteral("removeVolume"));
    remove->setStyleSheet(QStringLiteral("color: red;"));
    buttons->addWidget(remove);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(texts.cancelText(), this);
    cancel->setObjectName(QStringLiteral("cancelEdit"));
    buttons->addWidget(cancel);
    auto *save = new QPushButton(texts.saveText(), this);
    save->setObjectName(QStringLiteral("saveVolume"));
    // Makes Enter in one of the text fields act as Save.
    save->setDefault(true);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    // The signals are connected after every field has been built and filled. readFields() reads
    // all five widgets, so a toggled signal from the setChecked() calls above would reach fields
    // that do not exist yet.
    connect(m_ignored, &QCheckBox::toggled, this, [this] {
        readFields();
        redraw();
    });
    connect(m_backup, &QCheckBox::toggled, this, [this] {
        readFields();
        redraw();
    });
    // Nothing that redraw() draws depends on this box, so reading the fields is enough.
    connect(m_orphanOnly, &QCheckBox::toggled, this, [this] { readFields(); });
    // The backup folder line falls back to the scan folder while no backup folder is chosen, so it
    // has to follow each keystroke here.
    connect(m_scanFolder, &QLineEdit::textChanged, this, [this] {
        readFields();
        redraw();
    });
    connect(browse, &QPushButton::clicked, this, [this] { runDetached(chooseBackupFolder()); });
    connect(rescue, &QPushButton::clicked, this, [this] { runDetached(saveVolumeAndRescueOrphans()); });
    connect(remove, &QPushButton::clicked, this, [this] { runDetached(confirmDeleteVolume()); });
    connect(cancel, &QPushButton::clicked, this, [this] { finishWith(VolumeEditAnswer::Cancel); });
    connect(save, &QPushButton::clicked, this, [this] {
        // The name field has no change handler of its own; this read is what brings the typed name
        // into the state before it is handed back.
        readFields();
        // A refused folder leaves the window open with its notice, so the user can correct the
        // choice without losing the other edits.
        if (refuseBackupFolder())
            return;
        finishWith(VolumeEditAnswer::Save);
    });
    // Sets the first visibility of the backup part and fills the folder line, which were left at
    // their defaults above.
    redraw();
}

VolumeEditDialog::~VolumeEditDialog() = default;

// Tests the label's own hidden flag rather than isVisible(), so a notice that was set counts even
// while the window around it is not on screen.
QString VolumeEditDialog::noticeText() const
{
    return m_notice->isHidden() ? QString() : m_notice->text();
}

// The answer must be stored before done(), which emits `finished` and so releases whoever waits
// for the window and reads answer(). Cancel and Delete both end as Rejected: the dialog's result
// code cannot tell them apart.
void VolumeEditDialog::finishWith(VolumeEditAnswer answer)
{
    m_answer = answer;
    done(answer == VolumeEditAnswer::Save ? QDialog::Accepted : QDialog::Rejected);
}

// Copies the widgets into the state. The backup path has no input field and is left alone here;
// chooseBackupFolder() sets it.
void VolumeEditDialog::readFields()
{
    m_state.labelText = m_name->text();
    m_state.scanFolderText = m_scanFolder->text();
    m_state.ignored = m_ignored->isChecked();
    m_state.isBackup = m_backup->isChecked();
    m_state.orphanOnly = m_orphanOnly->isChecked();
}

// Works from the state, not the widgets, so readFields() has to come first after an edit. The
// parts are joined as they are, with no separator added: root "/mnt/a/" and backup path "Copies"
// give "/mnt/a/Copies".
void VolumeEditDialog::redraw()
{
    m_backupPart->setVisible(m_state.isBackup);
    QString folder = m_state.mountRoot.value_or(QString());
    if (m_state.backupPath) {
        folder += *m_state.backupPath;
    } else {
        const QString scan
            = m_state.scanFolderText.isEmpty() ? m_volume.scanFrom.value_or(QString()) : m_state.scanFolderText;
        folder += scan + QLatin1Char(' ') + currentTexts().scanFolderPlaceholderText();
    }
    m_backupFolder->setText(folder);
}

void VolumeEditDialog::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->show();
    // A window's minimum height ignores a wrapped line's height for its width: without
    // this the rows above the notice are squeezed into one another.
    if (QLayout *box = layout()) {
        // The layout must be recalculated with the new text before its height is asked for. The
        // window then only grows: if 420 is needed and it is 380 high it becomes 420, and it keeps
        // that height once the notice hides.
        box->activate();
        const int needed = box->totalHeightForWidth(width());
        if (needed > height())
            resize(width(), needed);
    }
    // The label is watched because the timeout may come when the window and its children are
    // already deleted.
    QPointer<QLabel> notice(m_notice);
    m_noticeTimer.startSingleShot(kNoticeMs, [notice] {
        if (notice)
            notice->hide();
    });
}

// Asks first, then ends the window with the Delete answer. Nothing is removed from the database
// here: editVolume() does that when it reads the answer.
QCoro::Task<> VolumeEditDialog::confirmDeleteVolume()
{
    const AppLocalizations &texts = currentTexts();
    QPointer<VolumeEditDialog> self(this);
    auto *question = new QMessageBox(this);
    question->setObjectName(QStringLiteral("removeVolumeQuestion"));
    question->setTextFormat(Qt::PlainText);
    question->setWindowTitle(texts.deleteVolumeConfirmText());
    question->setText(texts.removeVolumeFromDatabaseConfirmText(m_volume.label));
    QPushButton *cancel = question->addButton(texts.cancelText(), QMessageBox::RejectRole);
    QPushButton *remove = question->addButton(texts.removeText(), QMessageBox::DestructiveRole);
    remove->setStyleSheet(QStringLiteral("color: red;"));
    // Escape and the question's close button then count as Cancel, so removal takes an explicit
    // press.
    question->setEscapeButton(cancel);
    QPointer<QMessageBox> guard(question);
    question->open();
    QCoro::Task<> closing = dialogClosed(question);
    co_await std::move(closing);
    // The question is a child of this window and goes with it, so both are checked after the wait
    // before either is touched.
    if (!self || !guard)
        co_return;
    const bool confirmed = guard->clickedButton() == remove;
    guard->deleteLater();
    // The edit window may have been closed while the question was open. It has then given its
    // answer, and a late Delete must not replace it.
    if (confirmed && self->isVisible())
        self->finishWith(VolumeEditAnswer::Delete);
}

// Returns true when the backup folder is not acceptable, after showing why; callers must then stop
// without saving. It judges the state, so readFields() has to run before it.
bool VolumeEditDialog::refuseBackupFolder()
{
    const std::optional<QString> refused = backupFolderRefusal(m_volume, m_state);
    if (!refused)
        return false;
    // The notice names the scan folder as scanFolderToStore() gives it, not as typed, and puts the
    // mount root in front of both folders so they read as full paths. For a disconnected drive the
    // root is empty.
    const QString scanFolder = scanFolderToStore(m_state.scanFolderText, m_volume, m_state.mountRoot);
    const QString root = m_state.mountRoot.value_or(QString());
    showNotice(currentTexts().backupFolderOutsideScanFolderText(root + *refused, root + scanFolder));
    return true;
}

// Saves the edits at once, closes the window and then starts the rescue. The order matters: the
// rescue begins only when the volume's new backup settings have been written.
QCoro::Task<> VolumeEditDialog::saveVolumeAndRescueOrphans()
{
    QPointer<VolumeEditDialog> self(this);
    readFields();
    if (refuseBackupFolder())
        co_return;
    // Taken out of the members before the first wait, since the window may be deleted during the
    // write while the rescue still needs the callback and the id.
    const std::shared_ptr<CatalogueDatabase> database = m_config.catalogueDatabase;
    const std::function<QCoro::Task<>(qint64)> rescue = m_config.onRescueOrphans;
    const qint64 volumeId = m_volume.id;
    QCoro::Task<> writing = writeVolumeEditState(database, m_volume, m_state);
    co_await std::move(writing);
    // The state is already stored, so the window ends as Cancel; with Save, editVolume() would
    // write the same state a second time.
    if (self)
        self->finishWith(VolumeEditAnswer::Cancel);
    if (rescue) {
        QCoro::Task<> rescuing = rescue(volumeId);
        co_await std::move(rescuing);
    }
}

// Lets the user pick a folder on this volume and keeps it in the state only; it reaches the
// database when the window is saved. A folder on another disk, a disconnected disk or a dismissed
// chooser leaves the earlier choice as it was.
QCoro::Task<> VolumeEditDialog::chooseBackupFolder()
{
    QPointer<VolumeEditDialog> self(this);
    readFields();
    // The namespace is spelled out because the member of the same name hides the free function.
    QCoro::Task<BackupFolderChoice> choosing
        = corvanta::chooseBackupFolder(m_volume, currentTexts().useForBackupText());
    const BackupFolderChoice choice = co_await std::move(choosing);
    // The chooser may outlast the window; a folder picked after it closed is dropped.
    if (!self || !self->isVisible())
        co_return;
    switch (choice.result) {
    case BackupFolderChoice::Result::NotConnected:
        self->showNotice(currentTexts().connectDiskToChooseBackupFolderText());
        break;
    case BackupFolderChoice::Result::OtherDisk:
        self->showNotice(currentTexts().backupFolderMustBeOnDiskText());
        break;
    case BackupFolderChoice::Result::Chosen:
        self->m_state.backupPath = choice.backupPath;
        self->redraw();
        break;
    case BackupFolderChoice::Result::Cancelled:
        break;
    }
}

// --- the volume manager ---

DiskDetailsDialog::DiskDetailsDialog(DiskDetailsConfig config, QWidget *parent)
    : QDialog(parent)
    , m_config(std::move(config))
{
    const AppLocalizations &texts = currentTexts();
    setObjectName(QStringLiteral("volumeManager"));
    setWindowTitle(texts.volumeManagerText());
    // Not modal to Qt, which would drop a click on the window behind before anyone saw
    // it: the manager holds that window's input itself and closes on a click there.
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(QStringLiteral("🕘 ") + texts.volumeManagerText(), this));
    auto *body = new QWidget(this);
    // A fixed area keeps the window the same size when redraw() swaps the progress bar for the
    // list or the empty text.
    body->setFixedSize(680, 560);
    m_body = new QVBoxLayout(body);
    m_body->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
    auto *buttons = new QHBoxLayout;
    auto *add = new QPushButton(QStringLiteral("📁 ") + texts.addFolderText(), this);
    add->setObjectName(QStringLiteral("addFolder"));
    buttons->addWidget(add);
    buttons->addStretch(1);
    auto *close = new QPushButton(texts.closeText(), this);
    close->setObjectName(QStringLiteral("closeManager"));
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, [this] { addFolder(); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    redraw();
}

DiskDetailsDialog::~DiskDetailsDialog() = default;

// The filter sits on the application, so it sees input meant for any widget before that widget
// does. It is there only while the manager is shown; hideEvent() takes it off again.
void DiskDetailsDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

void DiskDetailsDialog::hideEvent(QHideEvent *event)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
    QDialog::hideEvent(event);
}

// Returning true swallows the event. Only widgets in the parent's own window are affected: the
// manager, its edit window and its questions are separate windows and get their input as usual.
// Without a parent nothing is held back.
bool DiskDetailsDialog::eventFilter(QObject *watched, QEvent *event)
{
    QWidget *behind = parentWidget() ? parentWidget()->window() : nullptr;
    // The order of the tests matters: the cast is valid only once isWidgetType() has confirmed
    // that the object is a widget.
    if (!behind || !isVisible() || !watched->isWidgetType() || static_cast<QWidget *>(watched)->window() != behind)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // A click outside closes the manager and does nothing else; not while a window
        // of its own (the edit window, a question) waits for an answer.
        if (!QApplication::activeModalWidget())
            reject();
        return true;
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu:
        // The window behind takes no input while the manager is open.
        return true;
    default:
        return false;
    }
}

// Loads in two steps, first the rows and then the figures counted for them, and swaps both in
// together so the list never shows rows with another load's figures. Runs after opening and again
// after each edit that changed the database.
QCoro::Task<> DiskDetailsDialog::loadVolumeStats()
{
    QPointer<DiskDetailsDialog> self(this);
    const std::shared_ptr<CatalogueDatabase> database = m_config.catalogueDatabase;
    if (!database)
        co_return;
    // The callback is optional, and without it no backup is assumed to be running. The notice is
    // only drawn under the progress bar, so a reload over an existing list shows no sign of
    // waiting.
    const bool busy = m_config.isBackupRunning && m_config.isBackupRunning();
    if (busy && isVisible()) {
        m_backupWaitNotice = true;
        redraw();
    }
    try {
        QCoro::Task<std::vector<Volume>> reading = readVolumeRows(database);
        std::vector<Volume> rows = co_await std::move(reading);
        if (!self)
            co_return;
        // The rows have arrived, so the wait for the backup is over; the notice goes now rather
        // than after the figures, which are still to be counted.
        if (self->isVisible() && self->m_backupWaitNotice) {
            self->m_backupWaitNotice = false;
            self->redraw();
        }
        QCoro::Task<VolumeStats> figuring = readVolumeFigures(database, std::move(rows));
        VolumeStats stats = co_await std::move(figuring);
        // A load that ends after the dialog has gone draws nothing.
        if (!self || !self->isVisible())
            co_return;
        self->m_stats = std::move(stats);
        self->m_loading = false;
        self->redraw();
        emit self->changed();
    } catch (const std::exception &error) {
        // The previous figures stay.
        log(QStringLiteral("[Volumi] statistiche non lette: %1").arg(QString::fromLocal8Bit(error.what())));
    }
}

// Runs one edit from tap to reload. The volume is taken by value because the list it came from may
// be rebuilt during any of the waits.
QCoro::Task<> DiskDetailsDialog::editVolume(Volume volume)
{
    QPointer<DiskDetailsDialog> self(this);
    const std::shared_ptr<CatalogueDatabase> database = m_config.catalogueDatabase;
    // Checked here and again after loading: two quick taps can both pass this line before a window
    // exists, and the second is then stopped by the later check.
    if (!database || m_edit)
        co_return;
    QCoro::Task<VolumeEditState> loading = loadVolumeEditState(database, volume);
    VolumeEditState state = co_await std::move(loading);
    if (!self || !self->isVisible() || self->m_edit)
        co_return;
    auto *edit = new VolumeEditDialog(self->m_config, volume, std::move(state), self);
    self->m_edit = edit;
    QPointer<VolumeEditDialog> guard(edit);
    edit->open();
    emit self->changed();
    QCoro::Task<> closing = dialogClosed(edit);
    co_await std::move(closing);
    // A window that went without an answer counts as cancelled.
    const VolumeEditAnswer answer = guard ? guard->answer() : VolumeEditAnswer::Cancel;
    // The answer and the state are copied out before the window is given up for deletion; the
    // writes below work from these copies.
    const VolumeEditState edited = guard ? guard->state() : VolumeEditState();
    if (guard)
        guard->deleteLater();
    if (!self)
        co_return;
    // Answered: the window no longer counts as open, though its deletion comes later;
    // else the next tap on a row would find it still there and open nothing.
    if (self->m_edit == edit)
        self->m_edit = nullptr;
    if (answer == VolumeEditAnswer::Cancel)
        co_return;
    // The database work goes on even if the manager closes during it, through the local database
    // pointer. Only the reload afterwards needs the manager, hence the check before it.
    if (answer == VolumeEditAnswer::Delete) {
        QCoro::Task<> deleting = deleteVolumeRow(database, volume.id);
        co_await std::move(deleting);
    } else {
        QCoro::Task<> writing = writeVolumeEditState(database, volume, edited);
        co_await std::move(writing);
    }
    if (!self)
        co_return;
    QCoro::Task<> reloading = self->loadVolumeStats();
    co_await std::move(reloading);
}

void DiskDetailsDialog::rescanFromRow(const Volume &volume)
{
    // The callback and the volume are copied before reject(), because closing the manager leads to
    // its deletion while the rescan goes on. The rescan starts with the manager already hidden and
    // the window behind taking input again.
    const std::function<QCoro::Task<>(Volume)> rescan = m_config.onRescanVolume;
    const Volume row = volume;
    reject();
    if (rescan)
        runDetached(rescan(row));
}

void DiskDetailsDialog::addFolder()
{
    // As in rescanFromRow(), the callback is copied first and runs once the manager is hidden.
    const std::function<QCoro::Task<>()> add = m_config.onAddFolder;
    reject();
    if (add)
        runDetached(add());
}

// Rebuilds the whole content from the current members rather than updating it: progress while
// loading, a text when there are no volumes, otherwise the histogram and the list. Pointers to
// widgets in the content don't survive a call.
void DiskDetailsDialog::redraw()
{
    const AppLocalizations &texts = currentTexts();
    // Deletion is put off to the event loop, so a widget of the old content whose handler is still
    // running is not destroyed under it.
    if (m_content)
        m_content->deleteLater();
    m_content = new QWidget(m_body->parentWidget());
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_loading) {
        auto *progress = new QProgressBar(m_content);
        // An equal minimum and maximum make the bar a busy indicator with no percentage.
        progress->setRange(0, 0);
        layout->addWidget(progress);
        if (m_backupWaitNotice) {
            QLabel *wait = plainLabel(texts.backupInProgressVolumesSoonText(), m_content);
            wait->setObjectName(QStringLiteral("backupWaitNotice"));
            layout->addWidget(wait);
        }
        layout->addStretch(1);
    } else if (m_stats.volumeRows.empty()) {
        QLabel *none = plainLabel(texts.noVolumesInDatabaseText(), m_content);
        none->setObjectName(QStringLiteral("noVolumes"));
        none->setAlignment(Qt::AlignCenter);
        layout->addWidget(none, 1);
    } else {
        const QStringList histogram = histogramTexts(m_stats);
        if (!histogram.isEmpty()) {
            auto *line = new QWidget(m_content);
            line->setObjectName(QStringLiteral("histogram"));
            // Side by side; what does not fit goes on to a further line.
            auto *lineLayout = new FlowLayout(line, 12, 2);
            lineLayout->setContentsMargins(0, 0, 0, 0);
            // Pairs each text with its number of copies by position, so histogramTexts() must give
            // one text per bucket present, in ascending order. With buckets 1 and 3 present the
            // list is [1, 3]: the labels are named spread1 and spread3, and the first is orange
            // because those files have a single copy.
            QList<qint64> buckets;
            for (qint64 n = 1; n <= 4; ++n) {
                if (m_stats.copyHistogram.contains(n))
                    buckets << n;
            }
            for (int i = 0; i < histogram.size(); ++i) {
                QLabel *label = plainLabel(histogram.at(i), line);
                label->setObjectName(QStringLiteral("spread%1").arg(buckets.value(i)));
                const bool single = buckets.value(i) == 1;
                label->setStyleSheet(
                    single ? QStringLiteral("color: orange; font-weight: bold;") : QStringLiteral("color: grey;"));
                lineLayout->addWidget(label);
            }
            layout->addWidget(line);
        }
        auto *scroll = new QScrollArea(m_content);
        scroll->setWidgetResizable(true);
        auto *list = new QWidget(scroll);
        auto *listLayout = new QVBoxLayout(list);
        for (size_t i = 0; i < m_stats.volumeRows.size(); ++i) {
            // Dividers go between rows, not before the first: three volumes get two.
            if (i > 0) {
                auto *divider = new QFrame(list);
                divider->setFrameShape(QFrame::HLine);
                listLayout->addWidget(divider);
            }
            listLayout->addWidget(buildRow(m_stats.volumeRows[i]));
        }
        // Takes up the spare height, so a short list stays at the top instead of spreading out.
        listLayout->addStretch(1);
        scroll->setWidget(list);
        layout->addWidget(scroll, 1);
    }
    m_body->addWidget(m_content);
}

QWidget *DiskDetailsDialog::buildRow(const Volume &volume)
{
    const AppLocalizations &texts = currentTexts();
    // The row has no parent yet; the list layout gives it one when redraw() adds it. The volume is
    // captured by value, so the tap does not depend on the row data that a later load replaces.
    auto *row = new VolumeRow([this, volume] { runDetached(editVolume(volume)); }, nullptr);
    row->setObjectName(QStringLiteral("volumeRow_%1").arg(volume.id));
    row->setCursor(Qt::PointingHandCursor);
    auto *layout = new QHBoxLayout(row);
    layout->addWidget(iconLabel(volume, row));
    auto *lines = new QVBoxLayout;
    QLabel *name = plainLabel(volume.label, row);
    name->setObjectName(QStringLiteral("name"));
    if (volume.ignored) {
        QFont struck = name->font();
        struck.setStrikeOut(true);
        name->setFont(struck);
        name->setStyleSheet(QStringLiteral("color: grey;"));
    }
    lines->addWidget(name);
    QLabel *folder = plainLabel(volumeFolderLine(volume), row);
    folder->setObjectName(QStringLiteral("folderLine"));
    // The tooltip carries the full path for when the label is cut off. The tiny minimum width
    // below allows that cut; a long path would otherwise widen the list beyond its area.
    folder->setToolTip(folder->text());
    folder->setMinimumWidth(1);
    lines->addWidget(folder);
    // Set by volumeCountsLine() together with the text and read only when there is a text, to
    // choose orange over grey.
    bool warn = false;
    if (const std::optional<QString> counts = volumeCountsLine(m_stats, volume.id, &warn)) {
        QLabel *countsLabel = plainLabel(*counts, row);
        countsLabel->setObjectName(QStringLiteral("countsLine"));
        countsLabel->setStyleSheet(warn ? QStringLiteral("color: orange;") : QStringLiteral("color: grey;"));
        lines->addWidget(countsLabel);
    }
    // The presence of an entry decides, not its value: a volume missing from the map gets no line.
    const auto cloudOnly = m_stats.cloudOnlyCounts.constFind(volume.id);
    if (cloudOnly != m_stats.cloudOnlyCounts.constEnd()) {
        QLabel *cloud = plainLabel(texts.filesSafeOnlyHereText(*cloudOnly), row);
        cloud->setObjectName(QStringLiteral("cloudOnlyLine"));
        cloud->setStyleSheet(QStringLiteral("color: orange; font-weight: bold;"));
        lines->addWidget(cloud);
    }
    layout->addLayout(lines, 1);
    if (volume.ignored) {
        QLabel *badge = plainLabel(texts.ignoredLowerText(), row);
        badge->setObjectName(QStringLiteral("ignoredBadge"));
        layout->addWidget(badge);
    }
    if (volume.isBackup) {
        QLabel *badge = plainLabel(texts.backupLowerText(), row);
        badge->setObjectName(QStringLiteral("backupBadge"));
        layout->addWidget(badge);
    }
    // A rescan needs a stored starting folder, and an ignored volume is left out even if it has
    // one.
    if (!volume.ignored && volume.scanFrom) {
        auto *scan = new QToolButton(row);
        scan->setObjectName(QStringLiteral("scanVolume"));
        scan->setText(QStringLiteral("⟳"));
        scan->setToolTip(texts.scanThisVolumeText());
        connect(scan, &QToolButton::clicked, this, [this, volume] { rescanFromRow(volume); });
        layout->addWidget(scan);
    }
    auto *edit = new QToolButton(row);
    edit->setObjectName(QStringLiteral("editVolume"));
    edit->setText(QStringLiteral("✎"));
    connect(edit, &QToolButton::clicked, this, [this, volume] { runDetached(editVolume(volume)); });
    layout->addWidget(edit);
    return row;
}

// Finishes when the manager closes, not when it has loaded. The load runs beside the wait and
// checks for itself whether the dialog is still there. If the context is not a widget the manager
// opens without a parent, and so holds no other window's input.
QCoro::Task<> showDiskDetailsDialog(QObject *uiContext, DiskDetailsConfig config)
{
    auto *dialog = new DiskDetailsDialog(std::move(config), qobject_cast<QWidget *>(uiContext));
    QPointer<DiskDetailsDialog> guard(dialog);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    runDetached(dialog->loadVolumeStats());
    QCoro::Task<> closing = dialogClosed(dialog);
    co_await std::move(closing);
    if (guard)
        guard->deleteLater();
}

namespace {
// Registered when the library loads, so the logic never needs the widgets.
const bool registered = [] {
    setVolumeManagerPresenter(showDiskDetailsDialog);
    return true;
}();
} // namespace

} // namespace corvanta
