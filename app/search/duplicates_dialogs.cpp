// The duplicate finder's own screens: the progress dialog of the searches and the
// notice that nothing was found (screens side).
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "search/duplicates_screens.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

// Only the finder closes it: Escape and the window's close button do nothing.
class SearchProgressDialog final : public QDialog {
public:
    // CustomizeWindowHint turns off the default title bar buttons and only the title is asked for
    // again, so no close button is requested.
    explicit SearchProgressDialog(QWidget *parent)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    {
        setObjectName(QStringLiteral("duplicatesProgressDialog"));
        setModal(true);
        auto *row = new QHBoxLayout(this);
        auto *spinner = new QProgressBar(this);
        // An empty range makes QProgressBar show a busy indicator, as the searches report no
        // percentage.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(24, 24);
        m_phase = new QLabel(this);
        m_phase->setObjectName(QStringLiteral("duplicatesPhase"));
        // Phase texts are shown literally, even when they contain something that looks like
        // markup.
        m_phase->setTextFormat(Qt::PlainText);
        row->addWidget(spinner);
        row->addWidget(m_phase, 1);
    }
    void setPhase(const QString &phase) { m_phase->setText(phase); }
    void finish()
    {
        // The flag must be set before done(), so that reject() and closeEvent() let the dialog go
        // from here on.
        m_closing = true;
        done(QDialog::Rejected);
    }
    // QDialog turns Escape into reject(), so ignoring it here keeps the dialog open during a
    // search.
    void reject() override
    {
        if (m_closing)
            QDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        // Covers close requests that arrive without a button, such as from the window manager.
        if (m_closing)
            QDialog::closeEvent(event);
        else
            event->ignore();
    }

private:
    QLabel *m_phase = nullptr;
    bool m_closing = false;
};

class ProgressHandle final : public DuplicatesProgressDialog {
public:
    explicit ProgressHandle(SearchProgressDialog *dialog)
        : m_dialog(dialog)
    { }
    // Dropping the handle closes the dialog, so a search that ends early or throws does not leave
    // it on screen.
    ~ProgressHandle() override { close(); }
    void setPhase(const QString &phase) override
    {
        if (m_dialog)
            m_dialog->setPhase(phase);
    }
    void close() override
    {
        // Makes a second call harmless, such as the destructor's after an explicit close(), and
        // covers a dialog already deleted along with its parent.
        if (!m_dialog)
            return;
        m_dialog->finish();
        // Deletion waits for the event loop, so events still being handled do not meet a destroyed
        // dialog; clearing the pointer cuts the handle off at once.
        m_dialog->deleteLater();
        m_dialog.clear();
    }

private:
    QPointer<SearchProgressDialog> m_dialog;
};

class WidgetDuplicatesScreens final : public DuplicatesScreens {
public:
    std::unique_ptr<DuplicatesProgressDialog> openProgress(QObject *uiContext, const QString &phase) override
    {
        // A context that is not a widget casts to null and the dialog simply has no parent.
        auto *dialog = new SearchProgressDialog(qobject_cast<QWidget *>(uiContext));
        dialog->setPhase(phase);
        // open() returns at once, unlike exec(), so the search can go on while the dialog is
        // shown. The caller must keep the returned handle for as long as it should stay.
        dialog->open();
        return std::make_unique<ProgressHandle>(dialog);
    }

    QCoro::Task<> showNoDuplicates(QObject *uiContext) override
    {
        QCoro::Task<std::optional<QVariant>> shown = showDialogAnswer(buildNoDuplicatesDialog(uiContext));
        // The coroutine resumes once the notice is answered; the answer itself is not used.
        co_await std::move(shown);
    }

private:
    static QDialog *buildNoDuplicatesDialog(QObject *uiContext)
    {
        const AppLocalizations &t = AppLocalizations::of(uiContext);
        auto *dialog = new QDialog(qobject_cast<QWidget *>(uiContext));
        dialog->setObjectName(QStringLiteral("noDuplicatesDialog"));
        dialog->setModal(true);
        dialog->setWindowTitle(t.noDuplicatesFoundText());
        auto *column = new QVBoxLayout(dialog);
        auto *title = new QLabel(t.noDuplicatesFoundText(), dialog);
        title->setTextFormat(Qt::PlainText);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto *body = new QLabel(noDuplicatesBodyText(), dialog);
        body->setTextFormat(Qt::PlainText);
        auto *ok = new QPushButton(QStringLiteral("OK"), dialog);
        ok->setObjectName(QStringLiteral("noDuplicatesOk"));
        // The dialog is also the connection's context object, so the connection ends with it and
        // the captured pointer is not used afterwards.
        QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
        column->addWidget(title);
        column->addWidget(body);
        column->addWidget(ok, 0, Qt::AlignRight);
        return dialog;
    }
};

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    // The initialiser is run for this call; the constant only gives it a place to run during
    // static initialisation.
    setDuplicatesScreens(std::make_shared<WidgetDuplicatesScreens>());
    return true;
}();

} // namespace
} // namespace corvanta
