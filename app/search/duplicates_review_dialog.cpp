// The duplicates review dialog: its frame over the review's state, the annotated-file
// warning, and the presenter the finder opens it through.
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QVBoxLayout>

#include <climits>

#include "dialogs/dialog_routines.h"
#include "search/duplicates_review_widgets.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// The body keeps this one size whichever page the stack shows, so switching tabs or starting a
// removal does not make it jump.
constexpr int kBodyWidth = 1040;
constexpr int kBodyHeight = 720;

// Tags, descriptions and file names come from the user's data. QLabel guesses the format by
// default, so a name such as "<b>x</b>" would lose its brackets; plain text shows it as written.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A widget's own style sheet wins over its ancestor's, so this grey holds against the QLabel
// colour the review dialog sets for its children.
QLabel *smallGrey(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: #9a9aa0; font-size: 12px;"));
    return label;
}

// Chips laid out in rows that wrap with the width.
class ChipFlow final : public QWidget {
public:
    // The chips are child widgets without a layout; place() gives them their positions whenever
    // the widget is resized.
    ChipFlow(const QStringList &chips, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("annotatedTags"));
        for (const QString &text : chips) {
            QLabel *chip = plainLabel(text, this);
            chip->setObjectName(QStringLiteral("tagChip"));
            chip->setStyleSheet(QStringLiteral(
                "background: #3a3a40; color: #e6e6e6; border-radius: 9px; padding: 2px 8px; font-size: 12px;"));
            m_chips << chip;
        }
        // The row count depends on the width, so the policy and hasHeightForWidth() both tell the
        // surrounding layout to ask heightForWidth() instead of trusting one fixed height.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    // 360 is just a nominal width for the first proposal; once the real width is known, the layout
    // gets the matching height from heightForWidth().
    QSize sizeHint() const override { return QSize(360, heightForWidth(360)); }

protected:
    void resizeEvent(QResizeEvent *) override { place(width(), true); }

private:
    static constexpr int kAcross = 6;
    static constexpr int kDown = 4;
    // One walk serves both measuring (apply false) and positioning (apply true), so the reported
    // height always fits the positions. With width 100 and chips 50, 40 and 30 wide, all 20 high,
    // the first sits at x 0 and the second at 56, ending at 96. The third would start at 102 and
    // wraps to y 24, so the result is 44. Without chips it is 0.
    int place(int width, bool apply) const
    {
        int x = 0;
        int y = 0;
        int rowHeight = 0;
        for (QLabel *chip : m_chips) {
            const QSize size = chip->sizeHint();
            // The x > 0 test lets a chip wider than the whole row stay at the start of its row;
            // without it, such a chip would leave an empty row above itself.
            if (x > 0 && x + size.width() > width) {
                x = 0;
                y += rowHeight + kDown;
                rowHeight = 0;
            }
            if (apply)
                chip->setGeometry(QRect(QPoint(x, y), size));
            x += size.width() + kAcross;
            rowHeight = qMax(rowHeight, size.height());
        }
        return y + rowHeight;
    }
    QList<QLabel *> m_chips;
};

// The parent is held by a QPointer, so a review that is already destroyed ends the task at once
// instead of giving the warning a dangling parent.
QCoro::Task<> showWarning(QPointer<QWidget> parent, QStringList tags, QStringList descriptions)
{
    if (!parent)
        co_return;
    QDialog *dialog = annotatedFileWarning(tags, descriptions, parent);
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
}

// Consent needs an explicit answer that converts to true. A vanished parent, or a dialog that ends
// without an answer, counts as a refusal, so the removal gets false.
QCoro::Task<bool> askLastCopies(QPointer<QWidget> parent, qint64 files)
{
    if (!parent)
        co_return false;
    QDialog *dialog = lastCopiesConfirmation(files, parent);
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    const std::optional<QVariant> answer = co_await std::move(showing);
    co_return answer && answer->toBool();
}

// Joins the pieces of one review: the screen with the state, the dialog that draws it, and the
// handle through which the finder closes it. The coroutine holds its own reference to the screen
// until the dialog has ended.
class WidgetReviewPresenter final : public DuplicatesReviewPresenter {
public:
    QCoro::Task<> showReview(
        QObject *uiContext, std::shared_ptr<ReviewDialogHandle> handle, DuplicatesFindings findings) override
    {
        std::shared_ptr<DuplicatesReviewScreen> screen = DuplicatesReviewScreen::create(std::move(findings));
        // A context that is null or not a widget casts to null, and the dialog then has no parent.
        auto *dialog = new DuplicatesReviewDialog(screen, qobject_cast<QWidget *>(uiContext));
        // The handle is shared with the caller and can outlive the dialog. Through the guard, a
        // late close() does nothing instead of touching a deleted dialog.
        QPointer<DuplicatesReviewDialog> guard(dialog);
        handle->close = [guard] {
            if (guard)
                closeDialog(*guard);
        };
        QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
        co_await std::move(showing);
        // This goes through the screen, which the coroutine still owns, and needs no live dialog.
        // The dialog marks the screen closed as well; repeating it changes nothing.
        screen->markClosed();
    }
};

// The initialiser runs with the library's static initialisation, which is what makes the
// registration happen without a call from elsewhere. The bool exists to give the lambda something
// to initialise, and the presenter it replaces is dropped.
const bool registered = [] {
    setDuplicatesReviewPresenter(std::make_shared<WidgetReviewPresenter>());
    return true;
}();

} // namespace

// Builds the warning without showing it; the caller does that, and the parent owns the dialog. The
// descriptions and the tags each get a heading of their own, and an empty list leaves out its
// heading too.
QDialog *annotatedFileWarning(const QStringList &tags, const QStringList &descriptions, QWidget *parent)
{
    const AppLocalizations &t = AppLocalizations::of(parent);
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("annotatedFileWarning"));
    dialog->setModal(true);
    dialog->setWindowTitle(t.annotatedFileText());
    auto *column = new QVBoxLayout(dialog);
    QLabel *title = plainLabel(t.annotatedFileText(), dialog);
    title->setObjectName(QStringLiteral("annotatedTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    QLabel *text = plainLabel(t.fileHasAnnotationsText(), dialog);
    text->setObjectName(QStringLiteral("annotatedText"));
    text->setWordWrap(true);
    column->addWidget(text);
    if (!descriptions.isEmpty()) {
        column->addSpacing(10);
        QLabel *label = plainLabel(t.titleLabelText(), dialog);
        label->setObjectName(QStringLiteral("annotatedTitleLabel"));
        label->setFont(bold);
        column->addWidget(label);
        // All descriptions share one wrapping label, one per line, because the label's plain-text
        // format keeps the line breaks.
        QLabel *lines = plainLabel(descriptions.join(u'\n'), dialog);
        lines->setObjectName(QStringLiteral("annotatedDescriptions"));
        lines->setWordWrap(true);
        column->addWidget(lines);
    }
    if (!tags.isEmpty()) {
        column->addSpacing(10);
        QLabel *label = plainLabel(t.tagsLabelText(), dialog);
        label->setObjectName(QStringLiteral("annotatedTagsLabel"));
        label->setFont(bold);
        column->addWidget(label);
        column->addWidget(new ChipFlow(tags, dialog));
    }
    auto *ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setObjectName(QStringLiteral("annotatedOk"));
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { closeDialog(*dialog); });
    column->addWidget(ok, 0, Qt::AlignRight);
    return dialog;
}

// Builds the question without showing it. The two buttons close the dialog with false or true, and
// askLastCopies() turns that into its result.
QDialog *lastCopiesConfirmation(qint64 files, QWidget *parent)
{
    const AppLocalizations &t = AppLocalizations::of(parent);
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("lastCopiesConfirmation"));
    dialog->setModal(true);
    dialog->setWindowTitle(QStringLiteral("Ultime copie"));
    auto *column = new QVBoxLayout(dialog);
    // Singular and plural are separate sentences because the Italian verbs and pronouns change
    // too. The arg() call belongs to the plural branch alone; the singular text has no
    // placeholder.
    const QString question = files == 1
        ? QStringLiteral("1 file resterà senza nessuna copia verificata, né sul computer né su un disco collegato: "
                         "la sua ultima copia andrà nel Cestino.\n\nSpostarlo comunque?")
        : QStringLiteral("%1 file resteranno senza nessuna copia verificata, né sul computer né su un disco "
                         "collegato: la loro ultima copia andrà nel Cestino.\n\nSpostarli comunque?")
              .arg(files);
    QLabel *text = plainLabel(question, dialog);
    text->setObjectName(QStringLiteral("lastCopiesText"));
    text->setWordWrap(true);
    column->addWidget(text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(t.cancelText(), dialog);
    cancel->setObjectName(QStringLiteral("lastCopiesCancel"));
    auto *confirm = new QPushButton(QStringLiteral("Sposta nel Cestino"), dialog);
    confirm->setObjectName(QStringLiteral("lastCopiesConfirm"));
    // An auto-default button becomes the dialog's default as soon as it has the focus. With that
    // off, Return still goes to Cancel after the user has tabbed here.
    confirm->setAutoDefault(false);
    // Return, or a hurried click on the default, keeps the files.
    cancel->setDefault(true);
    cancel->setFocus();
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { closeDialogFalse(*dialog); });
    QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog] { closeDialogTrue(*dialog); });
    row->addWidget(cancel);
    row->addWidget(confirm);
    column->addLayout(row);
    return dialog;
}

// Builds the frame and ties it to the screen in a loop: the buttons and tabs call the screen, the
// screen changes its state and emits changed, and redraw() reads the state back. All widgets must
// exist before the closing redraw() call, which uses them without null checks.
DuplicatesReviewDialog::DuplicatesReviewDialog(std::shared_ptr<DuplicatesReviewScreen> screen, QWidget *parent)
    : QDialog(parent)
    , m_screen(std::move(screen))
{
    setObjectName(QStringLiteral("duplicatesReview"));
    setModal(true);
    // Only Cancel closes it: Escape and the close button stand for a click outside.
    setDismissible(*this, false);
    setStyleSheet(QStringLiteral("QDialog#duplicatesReview { background: #1e1e22; color: #e6e6e6; }"
                                 "QLabel { color: #e6e6e6; }"));
    const AppLocalizations &t = AppLocalizations::of(this);
    auto *column = new QVBoxLayout(this);
    auto *body = new QWidget(this);
    body->setObjectName(QStringLiteral("reviewBody"));
    body->setFixedSize(kBodyWidth, kBodyHeight);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);

    m_tabBar = new QTabBar(body);
    m_tabBar->setObjectName(QStringLiteral("reviewTabs"));
    m_tabBar->setExpanding(false);
    for (int i = 0; i < m_screen->tabs().size(); ++i)
        m_tabBar->addTab(m_screen->tabLabel(i));
    // The content tab is there in every review, so with fewer than two tabs there is nothing to
    // choose and the bar is hidden.
    m_tabBar->setVisible(m_screen->tabs().size() >= 2);
    // Connected after the tabs are added, because QTabBar emits currentChanged when its first tab
    // arrives, and that is not a choice by the user.
    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) { m_screen->selectTab(index); });
    bodyColumn->addWidget(m_tabBar);

    m_explanation = smallGrey(QString(), body);
    m_explanation->setObjectName(QStringLiteral("reviewExplanation"));
    m_explanation->setWordWrap(true);
    bodyColumn->addWidget(m_explanation);
    bodyColumn->addSpacing(8);

    m_stack = new QStackedWidget(body);
    bodyColumn->addWidget(m_stack, 1);

    // As the first page added, this one is current in the stack until the first redraw() puts a
    // view in front of it. It belongs to no tab, which is why currentView() leaves it out.
    m_progressPage = new QWidget(m_stack);
    m_progressPage->setObjectName(QStringLiteral("removalProgress"));
    auto *progress = new QVBoxLayout(m_progressPage);
    progress->addStretch(1);
    progress->addWidget(plainLabel(t.movingToTrashText(), m_progressPage));
    progress->addSpacing(16);
    m_progressBar = new QProgressBar(m_progressPage);
    m_progressBar->setFixedHeight(8);
    m_progressBar->setTextVisible(false);
    progress->addWidget(m_progressBar);
    progress->addSpacing(10);
    auto *progressRow = new QHBoxLayout;
    m_progressName = plainLabel(QString(), m_progressPage);
    m_progressName->setObjectName(QStringLiteral("removalName"));
    m_progressName->setMinimumWidth(0);
    // With the Ignored policy a long file name cannot widen the row or push out the count; the
    // label takes the space left over, and redraw() shortens the text to fit.
    m_progressName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_progressCount = plainLabel(QString(), m_progressPage);
    m_progressCount->setObjectName(QStringLiteral("removalCount"));
    progressRow->addWidget(m_progressName, 1);
    progressRow->addWidget(m_progressCount);
    progress->addLayout(progressRow);
    progress->addStretch(1);
    m_stack->addWidget(m_progressPage);
    column->addWidget(body);

    auto *foot = new QHBoxLayout;
    m_message = smallGrey(QString(), this);
    m_message->setObjectName(QStringLiteral("removalMessage"));
    foot->addWidget(m_message, 1);
    m_cancel = new QPushButton(t.cancelText(), this);
    m_cancel->setObjectName(QStringLiteral("reviewCancel"));
    m_cancel->setFlat(true);
    m_cancel->setAutoDefault(false);
    // The button does not close the dialog itself. The screen decides, ignoring the press during a
    // removal and otherwise running the onClose callback of the findings.
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_screen->cancel(); });
    foot->addWidget(m_cancel);
    m_trash = new QPushButton(style()->standardIcon(QStyle::SP_TrashIcon), QString(), this);
    m_trash->setObjectName(QStringLiteral("reviewTrash"));
    m_trash->setAutoDefault(false);
    m_trash->setStyleSheet(QStringLiteral("QPushButton { background: #c62828; color: white; border-radius: 6px;"
                                          " padding: 6px 14px; } QPushButton:disabled { background: #5a3030;"
                                          " color: #b0a0a0; }"));
    connect(m_trash, &QPushButton::clicked, this, [this] { m_screen->startRemoval(); });
    foot->addWidget(m_trash);
    column->addLayout(foot);

    // The screen can outlive the dialog, for instance while a tracked task holds it. With the
    // dialog as receiver, Qt drops the connection when the dialog is destroyed.
    connect(m_screen.get(), &DuplicatesReviewScreen::changed, this, &DuplicatesReviewDialog::redraw);
    connect(this, &QDialog::finished, this, [this] { m_screen->markClosed(); });
    // The lambda is no coroutine itself: it copies the guard into the coroutine it calls, so
    // replacing the presenter while a warning is open takes nothing away from the waiting task.
    // The flag for several files is ignored because the wording is the same either way.
    m_screen->setWarningPresenter([guard = QPointer<QWidget>(this)](QStringList tags, QStringList descriptions, bool) {
        return showWarning(guard, std::move(tags), std::move(descriptions));
    });
    m_screen->setConfirmPresenter(
        [guard = QPointer<QWidget>(this)](qint64 files) { return askLastCopies(guard, files); });
    // No signal has announced the initial state, so the first drawing is asked for here. The Tab
    // kind makes it build the view of the selected tab.
    redraw(ReviewChange{ReviewChange::Kind::Tab, {}, -1});
}

// Clears the presenters so that a task still holding the screen gets an immediate return from the
// warning, and a refusal from the confirmation, instead of asking through a dialog that is gone.
DuplicatesReviewDialog::~DuplicatesReviewDialog()
{
    m_screen->markClosed();
    m_screen->setWarningPresenter({});
    m_screen->setConfirmPresenter({});
}

// Null for a tab that has not been opened yet; unlike makeView(), this creates nothing.
QWidget *DuplicatesReviewDialog::viewOf(ReviewTab tab) const
{
    return m_views.value(int(tab));
}

// Null while the progress page is in front, so a caller has to allow for there being no view
// during a removal.
QWidget *DuplicatesReviewDialog::currentView() const
{
    return m_stack->currentWidget() == m_progressPage ? nullptr : m_stack->currentWidget();
}

// Views are built on the first visit to their tab and kept in the stack, so later visits reuse
// them. The reference into m_views lets the new pointer land straight in the map.
QWidget *DuplicatesReviewDialog::makeView(ReviewTab tab)
{
    QWidget *&view = m_views[int(tab)];
    if (!view) {
        if (tab == ReviewTab::CloseShots)
            view = new CloseShotGridView(m_screen, m_stack);
        else
            view = new DuplicatePairListView(m_screen, tab, m_stack);
        m_stack->addWidget(view);
    }
    return view;
}

void DuplicatesReviewDialog::showSelectedTab()
{
    const ReviewTab tab = m_screen->selectedTabKind();
    m_explanation->setText(DuplicatesReviewScreen::explanationText(tab));
    // Moving the bar emits currentChanged, which calls selectTab() on the screen. That returns at
    // once because the index is already the selected one, so the two do not chase each other.
    if (m_tabBar->currentIndex() != m_screen->selectedTab())
        m_tabBar->setCurrentIndex(m_screen->selectedTab());
    // During a removal the progress page stays in front; the Lists change at the end of the run
    // comes back here and brings up the view.
    if (!m_screen->removalRunning())
        m_stack->setCurrentWidget(makeView(tab));
}

// Answers every change of the screen. The kind decides how much of the body is touched, while the
// title, the message and the buttons are refreshed each time, since a single decision or mark
// already alters the count on the trash button.
void DuplicatesReviewDialog::redraw(const ReviewChange &change)
{
    const AppLocalizations &t = AppLocalizations::of(this);
    setWindowTitle(m_screen->title(t));
    if (change.kind == ReviewChange::Kind::Tab)
        showSelectedTab();
    if (change.kind == ReviewChange::Kind::Lists || change.kind == ReviewChange::Kind::Progress) {
        for (int i = 0; i < m_screen->tabs().size(); ++i)
            m_tabBar->setTabText(i, m_screen->tabLabel(i));
        if (m_screen->removalRunning()) {
            m_stack->setCurrentWidget(m_progressPage);
            const qint64 total = m_screen->removalTotal();
            // QProgressBar works in int, hence the cap. A range of 0 to 0 makes it a busy
            // indicator, which is what a run with nothing to count shows.
            m_progressBar->setRange(0, total > 0 ? int(qMin<qint64>(total, INT_MAX)) : 0);
            if (total > 0)
                m_progressBar->setValue(int(qMin(m_screen->removalDone(), total)));
            // The name is cut to the label's present width, with a floor of 40 pixels so that a
            // label still very narrow does not swallow the text entirely.
            m_progressName->setText(m_progressName->fontMetrics().elidedText(
                m_screen->removalCurrentName(), Qt::ElideRight, qMax(40, m_progressName->width())));
            m_progressCount->setText(total > 0
                    ? QString::number(m_screen->removalDone()) + QStringLiteral(" / ") + QString::number(total)
                    : QString());
        } else {
            // No run is active, so this swaps the progress page for the view of the selected tab
            // after a removal.
            showSelectedTab();
        }
    }
    m_message->setText(m_screen->removalMessage());
    m_message->setVisible(!m_screen->removalMessage().isEmpty());
    m_cancel->setEnabled(m_screen->cancelEnabled());
    m_trash->setText(m_screen->trashButtonText(t));
    m_trash->setEnabled(m_screen->trashButtonEnabled());
}

} // namespace corvanta
