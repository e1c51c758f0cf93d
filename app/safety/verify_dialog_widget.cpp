// The verify dialog's widget (screens side of the integrity check): four views over
// the safety part's run, rebuilt when the view changes, refreshed otherwise.
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "core/detached.h"
#include "safety/verify_run.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// `none` is only the dialog's starting value. viewOf does not return it, so the first refresh
// finds a difference and builds a view.
enum class VerifyView {
    none,
    running,
    intro,
    summary,
    applying
};

// The order decides: activity wins over results, so a run that is applying fixes shows progress
// even while it still holds the results of the check.
VerifyView viewOf(const VerifyRun &run)
{
    if (run.running())
        return VerifyView::running;
    if (run.applying())
        return VerifyView::applying;
    return run.results() ? VerifyView::summary : VerifyView::intro;
}

QLabel *plainLabel(const QString &text, QWidget *parent, const QString &name = QString())
{
    auto *label = new QLabel(text, parent);
    // File names are outside text: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

// Each `changed` signal of the run leads to refresh, which asks viewOf for the view, rebuilds the
// widgets only if it differs from m_view, and then updates the numbers. Title, body and button row
// live as long as the dialog; what lies inside body and button row is replaced with each view. The
// run is not owned and may go away first.
class VerifyDialog final : public QDialog {
public:
    VerifyDialog(QWidget *parent, VerifyRun &run)
        : QDialog(parent)
        , m_run(&run)
    {
        setObjectName(QStringLiteral("verifyDialog"));
        setModal(true);
        auto *column = new QVBoxLayout(this);
        m_title = plainLabel(QString(), this, QStringLiteral("verifyTitle"));
        QFont bold = m_title->font();
        bold.setBold(true);
        // Relative to the inherited font, so a 10 point font gives a 12 point title.
        bold.setPointSizeF(bold.pointSizeF() * 1.2);
        m_title->setFont(bold);
        column->addWidget(m_title);
        m_body = new QWidget(this);
        column->addWidget(m_body, 1);
        m_buttons = new QHBoxLayout;
        column->addLayout(m_buttons);
        connect(&run, &VerifyRun::changed, this, &VerifyDialog::refresh);
        // Called last because it fills the title, body and button row created above.
        refresh();
    }

private:
    void refresh()
    {
        if (!m_run)
            return;
        const VerifyView view = viewOf(*m_run);
        if (view != m_view) {
            // Stored before rebuilding, since rebuild and updateValues both choose by m_view.
            m_view = view;
            rebuild();
        }
        updateValues();
    }

    // Empties the body and the button row but keeps both for the next view. Must run before new
    // content is added.
    void clearBody()
    {
        // A widget accepts a new layout only once the old one is gone. Deleting the layout leaves
        // its widgets alive, so they are deleted next.
        delete m_body->layout();
        // Only direct children are listed, because deleting them destroys their own children; a
        // recursive list would hold pointers already freed.
        qDeleteAll(m_body->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
        while (QLayoutItem *item = m_buttons->takeAt(0)) {
            // Deleting a layout item does not delete its widget, so both go. For a stretch
            // widget() is null and the delete does nothing.
            delete item->widget();
            delete item;
        }
        // updateValues takes a null bar as the sign that the view shows no progress, so no pointer
        // to a deleted widget may stay here.
        m_bar = nullptr;
        m_progressText = nullptr;
        m_errors = nullptr;
    }

    QPushButton *addButton(const QString &text, const QString &name)
    {
        auto *button = new QPushButton(text, this);
        button->setObjectName(name);
        m_buttons->addWidget(button);
        return button;
    }

    // Builds the widgets for m_view from nothing, with texts read anew from the current language.
    // Progress labels start empty and are filled by the updateValues call that follows in refresh.
    void rebuild()
    {
        clearBody();
        const AppLocalizations &t = currentTexts();
        auto *content = new QVBoxLayout(m_body);
        content->setContentsMargins(0, 0, 0, 0);
        switch (m_view) {
        case VerifyView::running:
        case VerifyView::applying: {
            // Checking and applying share one layout; only checking gets the error line, so
            // m_errors stays null while fixes are applied.
            const bool running = m_view == VerifyView::running;
            setWindowTitle(running ? t.integrityCheckInProgressText() : t.fixingText());
            m_title->setText(windowTitle());
            m_body->setFixedWidth(380);
            m_bar = new QProgressBar(m_body);
            m_bar->setObjectName(QStringLiteral("verifyProgress"));
            m_bar->setTextVisible(false);
            content->addWidget(m_bar);
            m_progressText = plainLabel(QString(), m_body, QStringLiteral("verifyProgressText"));
            content->addWidget(m_progressText);
            if (running) {
                m_errors = plainLabel(QString(), m_body, QStringLiteral("verifyErrors"));
                m_errors->setStyleSheet(QStringLiteral("color: #ef6c00;"));
                content->addWidget(m_errors);
            }
            m_buttons->addStretch();
            break;
        }
        case VerifyView::intro: {
            setWindowTitle(t.integrityCheckText());
            m_title->setText(QStringLiteral("☝ ") + t.integrityCheckText());
            m_body->setFixedWidth(420);
            content->addWidget(plainLabel(t.integrityCheckExplanationText(), m_body, QStringLiteral("verifyIntro")));
            m_buttons->addStretch();
            connect(
                addButton(t.closeText(), QStringLiteral("verifyClose")), &QPushButton::clicked, this, &QDialog::reject);
            // The click handler holds a QPointer, not the dialog's member, and does nothing if the
            // run is gone by then. The dialog does not switch views itself: that follows from the
            // run's next `changed`.
            QPointer<VerifyRun> run(m_run);
            connect(addButton(QStringLiteral("☝ ") + t.startText(), QStringLiteral("verifyStart")),
                &QPushButton::clicked, this, [run] {
                    if (run)
                        runDetached(run->runVerify());
                });
            break;
        }
        case VerifyView::summary:
            buildSummary(t, *content);
            break;
        case VerifyView::none:
            break;
        }
        // The views have fixed widths of 380, 420 and 460, so the dialog is fitted again after
        // each rebuild.
        adjustSize();
    }

    // Shows the check's outcome as coloured lines in a scroll area, so a long list does not
    // stretch the dialog. The texts and the number of fixable files come from verifySummary; only
    // icon, colour and object name are chosen here.
    void buildSummary(const AppLocalizations &t, QVBoxLayout &content)
    {
        setWindowTitle(t.integritySummaryTitleText());
        m_title->setText(t.integritySummaryTitleText());
        m_body->setFixedWidth(460);
        auto *scroll = new QScrollArea(m_body);
        scroll->setObjectName(QStringLiteral("verifySummary"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto *inner = new QWidget(scroll);
        auto *lines = new QVBoxLayout(inner);
        // An absent result is treated as an empty list of issues.
        const VerifySummary summary = verifySummary(t, m_run->results().value_or(QList<CopyIssue>{}));
        if (summary.allIntact)
            lines->addWidget(plainLabel(t.allFilesIntactText(), inner, QStringLiteral("verifyAllIntact")));
        for (const VerifySummaryRow &row : summary.rows) {
            QString icon;
            QString colour;
            QString name;
            switch (row.kind) {
            case VerifyRowKind::repair:
                icon = QStringLiteral("🛠");
                colour = QStringLiteral("#2e7d32");
                name = QStringLiteral("verifyRepairRow");
                break;
            case VerifyRowKind::reRequest:
                icon = QStringLiteral("📱");
                colour = QStringLiteral("#1565c0");
                name = QStringLiteral("verifyReRequestRow");
                break;
            case VerifyRowKind::lost:
                icon = QStringLiteral("⛔");
                colour = QStringLiteral("#c62828");
                name = QStringLiteral("verifyLostRow");
                break;
            case VerifyRowKind::removed:
                icon = QStringLiteral("🗑");
                colour = QStringLiteral("#9a9aa0");
                name = QStringLiteral("verifyRemovedRow");
                break;
            }
            auto *line = plainLabel(icon + QLatin1Char(' ') + row.text, inner, name);
            line->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
            lines->addWidget(line);
            // File names get their own indented line in a fixed-width font, and only for rows that
            // carry any.
            if (!row.names.isEmpty()) {
                auto *names = plainLabel(row.names, inner, QStringLiteral("verifyLostNames"));
                names->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
                names->setContentsMargins(16, 0, 0, 0);
                lines->addWidget(names);
            }
        }
        lines->addStretch();
        // The inner widget is handed over after its layout is filled; a layout added later would
        // not show by itself. The scroll area owns it from here.
        scroll->setWidget(inner);
        content.addWidget(scroll);
        m_buttons->addStretch();
        QPointer<VerifyRun> run(m_run);
        connect(addButton(t.backText(), QStringLiteral("verifyBack")), &QPushButton::clicked, this, [run] {
            if (run)
                run->back();
        });
        // With something to fix the second button starts the repair, otherwise it closes the
        // dialog. Back is offered in both cases.
        if (summary.fixable > 0) {
            connect(addButton(
                        QStringLiteral("🔧 ") + t.proceedFixFilesText(summary.fixable), QStringLiteral("verifyProceed")),
                &QPushButton::clicked, this, [run] {
                    if (run)
                        runDetached(run->runApply());
                });
        } else {
            connect(
                addButton(t.closeText(), QStringLiteral("verifyClose")), &QPushButton::clicked, this, &QDialog::reject);
        }
    }

    // Runs on every refresh, also right after a rebuild, and touches only existing widgets. The
    // intro and summary views have no bar and return at once.
    void updateValues()
    {
        if (!m_bar || !m_progressText)
            return;
        const AppLocalizations &t = currentTexts();
        if (m_view == VerifyView::running) {
            const qint64 total = m_run->totalCount();
            // A range of 0 to 0 makes QProgressBar show a busy animation, used while the total is
            // still unknown. The cap is needed because the bar counts in int.
            m_bar->setRange(0, total < 1 ? 0 : int(std::min<qint64>(total, INT_MAX)));
            if (total >= 1)
                m_bar->setValue(int(std::min(m_run->doneCount(), total)));
            m_progressText->setText(
                total < 1 ? t.checkingFilesOnDiskText() : t.filesCheckedText(m_run->doneCount(), total));
            if (m_errors) {
                // The error line stays hidden until the first problem is found.
                m_errors->setVisible(m_run->foundCount() > 0);
                m_errors->setText(t.errorsFoundText(m_run->foundCount()));
            }
        } else {
            const qint64 total = m_run->applyTotal();
            // Same busy display as above while there is no total, but the text below then reads "0
            // / 0" if nothing has been applied.
            m_bar->setRange(0, total < 1 ? 0 : int(total));
            if (total >= 1)
                m_bar->setValue(int(std::min(m_run->appliedCount(), total)));
            m_progressText->setText(
                QString::number(m_run->appliedCount()) + QStringLiteral(" / ") + QString::number(total));
        }
    }

    // Becomes null when the run is destroyed, which refresh tests before reading from it.
    QPointer<VerifyRun> m_run;
    VerifyView m_view = VerifyView::none;
    QLabel *m_title = nullptr;
    QWidget *m_body = nullptr;
    QHBoxLayout *m_buttons = nullptr;
    // These three are set only in the progress views; clearBody resets them.
    QProgressBar *m_bar = nullptr;
    QLabel *m_progressText = nullptr;
    QLabel *m_errors = nullptr;
};

// A context that is null or not a widget gives a dialog without a parent. `closed` must hold a
// function, since calling an empty one throws.
void showVerifyDialog(QObject *uiContext, VerifyRun &run, std::function<void()> closed)
{
    auto *dialog = new VerifyDialog(qobject_cast<QWidget *>(uiContext), run);
    // finished comes for every way of closing, whether by button, Escape or window frame. The
    // dialog is still emitting the signal here, so it is deleted later from the event loop and not
    // on the spot.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, closed = std::move(closed)] {
        closed();
        dialog->deleteLater();
    });
    // open() returns at once, which is why the dialog lives on the heap and reports its end
    // through the signal.
    dialog->open();
}

// Registered when the library loads, so the logic side never needs the widgets.
const bool registered = [] {
    // The lambda exists for this call; the returned value only gives the constant something to be
    // initialised with.
    setVerifyDialogPresenter(showVerifyDialog);
    return true;
}();

} // namespace
} // namespace corvanta
