// The screens' side of the update dialogs and of the log viewer.
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <qcoro/qcorofuture.h>

#include "core/completer.h"
#include "dialogs/dialog_routines.h"
#include "shell/log_viewer.h"
#include "shell/update_dialogs.h"

namespace corvanta {
namespace {

// Asks a question with two buttons and waits without blocking the event loop. The result is true
// for the accept button, false for the later button, and empty when the box goes without either
// being recorded.
QCoro::Task<std::optional<bool>> presentQuestion(QObject *uiContext, UpdateQuestion question)
{
    auto *box = new QMessageBox(qobject_cast<QWidget *>(uiContext));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("updateQuestionDialog"));
    box->setWindowTitle(question.title);
    // Release notes come from the network: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(question.text);
    QPushButton *later = box->addButton(question.laterLabel, QMessageBox::RejectRole);
    QPushButton *accept = box->addButton(question.acceptLabel, QMessageBox::AcceptRole);
    box->setDefaultButton(accept);
    // The answer is read as the box finishes: closing deletes it before a queued wake-up
    // would arrive.
    auto answer = std::make_shared<std::optional<bool>>();
    // Shared with the handlers below, because the box can outlast or precede this coroutine's next
    // step; neither side may own the answer or the completer alone.
    auto done = std::make_shared<Completer>();
    QObject::connect(box, &QDialog::finished, box, [box, later, accept, answer, done] {
        QAbstractButton *clicked = box->clickedButton();
        if (clicked == accept)
            *answer = true;
        else if (clicked == later)
            *answer = false;
        done->complete();
    });
    // A box deleted along with its parent may never emit finished; without this second wake-up the
    // coroutine would wait for ever. The handler leaves the box alone, as it is already being
    // destroyed.
    QObject::connect(box, &QObject::destroyed, [done] { done->complete(); });
    // open returns at once, unlike exec, so the handlers must be connected before it and the
    // waiting is left to the future.
    box->open();
    QFuture<void> closed = done->future();
    co_await closed;
    const std::optional<bool> result = *answer;
    co_return result;
}

// Only its cancel button or the program closes it: Escape and the window's close
// button do nothing.
class ProgressDialog final : public QDialog {
public:
    // onCancel may be empty. A click only calls it and leaves the dialog standing; whoever holds
    // the progress view decides when to close it.
    ProgressDialog(QWidget *parent, const QString &title, const QString &cancelLabel, std::function<void()> onCancel)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("updateProgressDialog"));
        setWindowTitle(title);
        // Hiding the button does not stop close requests from elsewhere, so closeEvent turns those
        // away as well.
        setWindowFlag(Qt::WindowCloseButtonHint, false);
        setWindowModality(Qt::WindowModal);
        auto *layout = new QVBoxLayout(this);
        bar = new QProgressBar(this);
        bar->setRange(0, 0); // no value yet
        bar->setTextVisible(false);
        bar->setMinimumWidth(360);
        layout->addWidget(bar);
        auto *buttons = new QDialogButtonBox(this);
        QPushButton *cancel = buttons->addButton(cancelLabel, QDialogButtonBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancelButton"));
        connect(cancel, &QPushButton::clicked, this, [onCancel = std::move(onCancel)] {
            if (onCancel)
                onCancel();
        });
        layout->addWidget(buttons);
    }

    // The flag goes up before done, so that a close event caused by it gets past closeEvent. done
    // is called directly because reject does nothing here.
    void closeByProgram()
    {
        m_closing = true;
        QDialog::done(QDialog::Rejected);
    }
    // QDialog sends its own ways of dismissing a dialog through reject, so the empty body blocks
    // them together.
    void reject() override { }

    QProgressBar *bar = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (m_closing)
            QDialog::closeEvent(event);
        else
            event->ignore();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Accepted rather than ignored, so the key press does not travel on to the parent widget.
        if (event->key() == Qt::Key_Escape)
            return event->accept();
        QDialog::keyPressEvent(event);
    }

private:
    // Set once by closeByProgram and not reset: the dialog is not meant to be shown again
    // afterwards.
    bool m_closing = false;
};

// The handle through which the program drives a ProgressDialog. Destroying it closes the dialog,
// so it has to be kept for as long as the progress should stay on screen.
class WidgetProgressView final : public UpdateProgressView {
public:
    explicit WidgetProgressView(ProgressDialog *dialog)
        : m_dialog(dialog)
    { }
    ~WidgetProgressView() override { close(); }
    void setPerMille(int value) override
    {
        if (!m_dialog)
            return;
        // The range starts as 0 to 0, which shows a busy bar. The first value switches it to 0 to
        // 1000, so 250 fills a quarter.
        if (m_dialog->bar->maximum() != 1000)
            m_dialog->bar->setRange(0, 1000);
        m_dialog->bar->setValue(value);
    }
    // Can be called repeatedly, and the destructor calls it again: the pointer is cleared at the
    // end, and later calls return at once.
    void close() override
    {
        if (!m_dialog)
            return;
        m_dialog->closeByProgram();
        // Deferred, so that a close made from inside the cancel button's click does not destroy
        // the button while its signal is still running.
        m_dialog->deleteLater();
        m_dialog.clear();
    }

private:
    // Becomes null by itself when the parent window deletes the dialog first, which turns the
    // calls above into no-ops.
    QPointer<ProgressDialog> m_dialog;
};

std::unique_ptr<UpdateProgressView> presentProgress(
    QObject *uiContext, QString title, QString cancelLabel, std::function<void()> onCancel)
{
    // A context that is not a widget casts to null, and the dialog then has no parent.
    auto *dialog = new ProgressDialog(qobject_cast<QWidget *>(uiContext), title, cancelLabel, std::move(onCancel));
    dialog->show();
    return std::make_unique<WidgetProgressView>(dialog);
}

// Shows a log as read-only text and deletes itself on closing. The content is put into the widgets
// by the constructor, so the caller's object is not needed afterwards.
class LogViewerDialog final : public QDialog {
public:
    LogViewerDialog(QWidget *parent, const LogViewerContent &content)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("logViewerDialog"));
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(content.title);
        auto *layout = new QVBoxLayout(this);
        m_text = new QPlainTextEdit(this);
        m_text->setObjectName(QStringLiteral("logText"));
        m_text->setReadOnly(true);
        // Set after setReadOnly, which chooses interaction flags of its own and would overwrite
        // these.
        m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSize(11);
        m_text->setFont(font);
        m_text->setFixedSize(700, 400);
        m_text->setPlainText(content.text);
        layout->addWidget(m_text);
        auto *buttons = new QDialogButtonBox(this);
        QPushButton *close = buttons->addButton(content.closeLabel, QDialogButtonBox::AcceptRole);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        layout->addWidget(buttons);
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        // The base class goes first, and scrolling waits until the dialog is shown, since the
        // scroll range depends on the laid-out size.
        QDialog::showEvent(event);
        // The newest lines in view.
        m_text->moveCursor(QTextCursor::End);
        m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
    }

private:
    QPlainTextEdit *m_text = nullptr;
};

void presentLogViewer(QObject *uiContext, const LogViewerContent &content)
{
    // Opened from Settings it stands over Settings and takes input there.
    auto *dialog = new LogViewerDialog(dialogParentFor(uiContext), content);
    dialog->show();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    // These calls run during static initialisation, so the setters cannot count on globals of
    // other source files being built already. The variable exists only to make the lambda run.
    setUpdateQuestionPresenter(presentQuestion);
    setUpdateProgressPresenter(presentProgress);
    setLogViewerPresenter(presentLogViewer);
    return true;
}();

} // namespace
} // namespace corvanta
