/*
 * Shows the scan question and counts down while it waits for a choice. One count of seconds feeds
 * the text, and a periodic timer lowers it tick by tick. Both buttons and the end of the countdown
 * go through the same closing step, which stops the timer first. The dialog is handed over as a
 * presenter function during static initialisation, so it is reached without its header.
 */
#include "dialogs/scan_countdown_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "dialogs/scan_countdown.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

constexpr qint64 kTickMs = 1000;

QCoro::Task<std::optional<bool>> askScanCountdown(QObject *uiContext)
{
    // A context that is null or no widget casts to null, and the dialog then opens without a
    // parent.
    return showDialog<bool>(new ScanCountdownDialog(qobject_cast<QWidget *>(uiContext)));
}

// Registered when the library loads, so the logic never needs the widgets.
const bool registered = [] {
    setScanCountdownPresenter(askScanCountdown);
    return true;
}();

} // namespace

ScanCountdownDialog::ScanCountdownDialog(QWidget *parent)
    : QDialog(parent)
    , m_secondsLeft(kScanCountdownSeconds)
{
    const AppLocalizations &texts = currentTexts();
    setObjectName(QStringLiteral("scanCountdownDialog"));
    setWindowTitle(texts.scanCountdownTitleText());
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("countdownText"));
    m_text->setTextFormat(Qt::PlainText);
    layout->addWidget(m_text);
    layout->addSpacing(12);

    auto *hint = new QFrame(this);
    hint->setObjectName(QStringLiteral("allFilesHint"));
    hint->setStyleSheet(QStringLiteral("QFrame#allFilesHint { background: rgba(255, 193, 7, 38); border: 1px solid "
                                       "#ffc107; border-radius: 6px; }"));
    auto *hintRow = new QHBoxLayout(hint);
    hintRow->setContentsMargins(10, 10, 10, 10);
    auto *icon = new QLabel(hint);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
    hintRow->addWidget(icon, 0, Qt::AlignTop);
    auto *hintText = new QLabel(texts.allFilesScanHintText(), hint);
    hintText->setTextFormat(Qt::PlainText);
    hintText->setWordWrap(true);
    QFont bold = hintText->font();
    bold.setBold(true);
    hintText->setFont(bold);
    hintRow->addWidget(hintText, 1);
    layout->addWidget(hint);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_allFiles = new QPushButton(texts.allFilesText(), this);
    m_allFiles->setObjectName(QStringLiteral("allFiles"));
    m_allFiles->setFlat(true);
    // Dialog buttons are auto-default, so this one would take over Enter once focused; turned off,
    // Enter outside it keeps meaning "find new files".
    m_allFiles->setAutoDefault(false);
    m_newFiles = new QPushButton(texts.findNewFilesText(), this);
    m_newFiles->setObjectName(QStringLiteral("findNewFiles"));
    m_newFiles->setDefault(true);
    buttons->addWidget(m_allFiles);
    buttons->addWidget(m_newFiles);
    layout->addLayout(buttons);
    connect(m_allFiles, &QPushButton::clicked, this, [this] { finishWith(true); });
    connect(m_newFiles, &QPushButton::clicked, this, [this] { finishWith(false); });

    m_text->setText(countdownText());
    m_countdown.startPeriodic(kTickMs, [this] { tick(); });
}

ScanCountdownDialog::~ScanCountdownDialog() = default;

QString ScanCountdownDialog::countdownText() const
{
    return currentTexts().autoStartCountdownText(m_secondsLeft);
}

void ScanCountdownDialog::tick()
{
    // Closing the window without a button does not pass through finishWith, so the timer is still
    // running; the next tick ends it here without giving an answer.
    if (!isVisible()) {
        m_countdown.stop();
        return;
    }
    // From 10, nine ticks bring the count to 1 and the tenth answers "find new files", so the text
    // does not show 0.
    if (m_secondsLeft > 1) {
        --m_secondsLeft;
        m_text->setText(countdownText());
        return;
    }
    finishWith(false);
}

std::optional<bool> ScanCountdownDialog::answer() const
{
    // None has to stay apart from false: false starts the scan for new files, none means the
    // question was closed.
    const std::optional<QVariant> answer = dialogAnswer(*this);
    if (!answer)
        return std::nullopt;
    return answer->toBool();
}

void ScanCountdownDialog::finishWith(bool allFiles)
{
    // Stopped before closing, so a later tick cannot answer a second time.
    m_countdown.stop();
    if (allFiles)
        closeDialogTrue(*this);
    else
        closeDialogFalse(*this);
}

} // namespace corvanta
