// The mirror folders dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "dialogs/dialogs_host.h"
#include "dialogs/dialogs_part.h"
#include "dialogs/mirror_folders.h"
#include "safety/safety_part.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

// In pixels. A longer list scrolls instead of making the dialog taller.
constexpr int kListMaxHeight = 220;

// QLabel guesses by default whether a text is markup. Plain format shows a folder named "<b>x</b>"
// letter by letter.
QLabel *plain(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// One line cut with an ellipsis at the label's width.
class ElidedLine final : public QLabel {
public:
    ElidedLine(const QString &text, QWidget *parent)
        : QLabel(parent)
        , m_full(text)
    {
        setTextFormat(Qt::PlainText);
        // With an ignored width the layout may make the label narrower than its text. Otherwise a
        // long destination would widen the row and the text would not need cutting.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(text);
        setToolTip(text);
    }
    const QString &fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The cut starts from m_full and not from the text on show, so the letters come back when
        // the label gets wider.
        setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString m_full;
};

// Keeps no copy of the settings: rebuild reads them from the SafetyPart each time. A click starts
// one of the DialogsPart operations and hands it redraw() as its callback; the operation changes
// the part, calls back, and the rebuild then shows the new state. The operations run detached, so
// a click handler returns without waiting for a save.
class MirrorFoldersDialog final : public QDialog {
public:
    MirrorFoldersDialog(DialogsPart &part, QWidget *parent)
        : QDialog(parent)
        , m_part(part)
    {
        setObjectName(QStringLiteral("mirrorFoldersDialog"));
        auto *col = new QVBoxLayout(this);
        m_body = new QWidget(this);
        m_body->setFixedWidth(480);
        col->addWidget(m_body, 1);
        auto *actions = new QHBoxLayout;
        actions->addStretch(1);
        m_close = new QPushButton(this);
        m_close->setObjectName(QStringLiteral("closeButton"));
        connect(m_close, &QPushButton::clicked, this, [this] { closeDialog(*this); });
        actions->addWidget(m_close);
        col->addLayout(actions);
        // Must come last, since rebuild uses m_body and m_close. The frame with the close button
        // is made once; only the content inside m_body is replaced.
        rebuild();
    }

    // Builds a complete new content widget from the current settings and then swaps it for the old
    // one. The title and the button text are set here too, so they follow the language in use at
    // each redraw.
    void rebuild()
    {
        const AppLocalizations &t = AppLocalizations::of(this);
        const SafetyPart &safety = m_part.dialogsHost().safetyPart();
        setWindowTitle(t.foldersToCopyToBackupText());
        m_close->setText(t.closeText());

        auto *content = new QWidget(m_body);
        content->setObjectName(QStringLiteral("mirrorContent"));
        auto *col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        QLabel *explanation = plain(t.extraFoldersExplanationText(), content);
        explanation->setWordWrap(true);
        explanation->setStyleSheet(QStringLiteral("color: grey;"));
        QFont small = explanation->font();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        explanation->setFont(small);
        col->addWidget(explanation);

        auto *intervalRow = new QHBoxLayout;
        intervalRow->addWidget(plain(t.runAtMostText(), content));
        auto *interval = new QComboBox(content);
        interval->setObjectName(QStringLiteral("interval"));
        // The number of days travels as item data, where 0 stands for every time, so the order and
        // wording of the entries can change without touching the stored value.
        const std::pair<int, QString> items[] = {{0, t.everyTimeText()}, {1, t.onceADayText()},
            {3, t.everyThreeDaysText()}, {7, t.onceAWeekText()}, {30, t.onceAMonthText()}};
        for (const auto &[days, label] : items)
            interval->addItem(label, days);
        // A stored value that is not in the list, such as 5, gives index -1 and leaves the box
        // without a selection.
        interval->setCurrentIndex(interval->findData(safety.mirrorMinIntervalDays()));
        // The activated signal comes from the user's choice and not from setCurrentIndex, so a
        // rebuild does not write the setting back.
        connect(interval, &QComboBox::activated, this, [this, interval](int index) {
            const QVariant days = interval->itemData(index);
            if (!days.isValid())
                return;
            runDetached(m_part.setMirrorMinIntervalDays(days.toInt(), redraw()));
        });
        intervalRow->addWidget(interval, 1);
        col->addLayout(intervalRow);

        const QStringList folders = safety.mirrorFolders();
        if (folders.isEmpty()) {
            QLabel *none = plain(t.noFolderAddedText(), content);
            none->setObjectName(QStringLiteral("noFolders"));
            none->setStyleSheet(QStringLiteral("color: grey;"));
            none->setFont(small);
            col->addWidget(none);
        } else {
            auto *scroll = new QScrollArea(content);
            scroll->setObjectName(QStringLiteral("folderList"));
            // The list takes the width of the viewport, so long paths wrap and destinations are
            // cut instead of running out sideways, where no scroll bar would reach them.
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // Has no parent here because setWidget below hands it to the scroll area, which then
            // owns it.
            auto *list = new QWidget;
            auto *rows = new QVBoxLayout(list);
            rows->setContentsMargins(0, 0, 0, 0);
            for (int i = 0; i < folders.size(); ++i)
                rows->addWidget(folderRow(list, t, safety, i, folders[i]));
            // Takes up spare height, so that a few rows stay together at the top.
            rows->addStretch(1);
            scroll->setWidget(list);
            scroll->setMaximumHeight(kListMaxHeight);
            // Must follow the adding of the rows, as it measures them. Rows 140 px high in total
            // give a minimum of 140 and need no scrolling; 700 px give 220, which is also the
            // maximum, so the area is then fixed at that height.
            scroll->setMinimumHeight(qMin(kListMaxHeight, list->sizeHint().height()));
            col->addWidget(scroll);
        }

        auto *add = new QPushButton(QStringLiteral("+  ") + t.addFolderText(), content);
        add->setObjectName(QStringLiteral("addFolder"));
        add->setFlat(true);
        connect(add, &QPushButton::clicked, this, [this] { runDetached(m_part.addMirrorFolder(redraw())); });
        col->addWidget(add, 0, Qt::AlignLeft);

        // The old rows may be sending the signal that led here.
        if (m_content) {
            // Deletion waits for the event loop, so the old content is hidden at once and does not
            // appear beside the new one.
            m_content->hide();
            m_content->deleteLater();
        }
        m_content = content;
        // The first rebuild creates the layout and later ones reuse it. The cast holds because
        // this is where m_body gets its layout, a QVBoxLayout.
        auto *bodyLayout = m_body->layout() ? static_cast<QVBoxLayout *>(m_body->layout()) : new QVBoxLayout(m_body);
        bodyLayout->setContentsMargins(0, 0, 0, 0);
        bodyLayout->addWidget(content);
    }

private:
    // Redraws the dialog while it is open.
    std::function<void()> redraw()
    {
        // An operation can outlast the dialog, for example while a folder chooser is open. The
        // QPointer turns null when the dialog is destroyed, and the callback then does nothing.
        QPointer<MirrorFoldersDialog> self(this);
        return [self] {
            if (self)
                self->rebuild();
        };
    }

    // Builds one row from the settings as they stand now. The tick box and the destination button
    // carry the folder's path into their operations, while the remove button carries its position.
    QWidget *folderRow(
        QWidget *parent, const AppLocalizations &t, const SafetyPart &safety, int index, const QString &folder)
    {
        auto *row = new QWidget(parent);
        row->setObjectName(QStringLiteral("folderRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->addWidget(plain(QStringLiteral("📁"), row), 0, Qt::AlignTop);
        auto *col = new QVBoxLayout;
        col->setSpacing(2);
        QLabel *path = plain(folder, row);
        path->setObjectName(QStringLiteral("folderPath"));
        path->setWordWrap(true);
        col->addWidget(path);
        auto *raw = new QCheckBox(t.fullBackupOptionText(), row);
        raw->setObjectName(QStringLiteral("fullBackup"));
        raw->setChecked(safety.mirrorRawFolders().contains(folder));
        // The folder is captured by value, because the string in the caller's list is gone once
        // rebuild returns.
        connect(raw, &QCheckBox::clicked, this,
            [this, folder](bool ticked) { runDetached(m_part.setMirrorRawFolder(folder, ticked, redraw())); });
        col->addWidget(raw);
        auto *destRow = new QHBoxLayout;
        // An override wins over the default. Without one, "/home/u/Foto" is shown as "→ Foto".
        const QString destination = safety.mirrorDestOverrides().value(folder, defaultMirrorDestination(folder));
        auto *dest = new ElidedLine(QStringLiteral("→ ") + destination, row);
        dest->setObjectName(QStringLiteral("destination"));
        // The stretch gives the destination the width that the button beside it leaves over.
        destRow->addWidget(dest, 1);
        auto *choose = new QPushButton(t.chooseDestinationText(), row);
        choose->setObjectName(QStringLiteral("chooseDestination"));
        choose->setFlat(true);
        connect(choose, &QPushButton::clicked, this,
            [this, folder] { runDetached(m_part.chooseMirrorDestination(folder, redraw())); });
        destRow->addWidget(choose);
        col->addLayout(destRow);
        line->addLayout(col, 1);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("removeFolder"));
        remove->setText(QStringLiteral("🗑"));
        remove->setAutoRaise(true);
        remove->setStyleSheet(QStringLiteral("color: #ef5350;"));
        // The position fits the list that this rebuild has read. Adding or removing a folder here
        // ends in another rebuild, which numbers the rows afresh.
        connect(remove, &QToolButton::clicked, this,
            [this, index] { runDetached(m_part.removeMirrorFolder(index, redraw())); });
        line->addWidget(remove, 0, Qt::AlignTop);
        return row;
    }

    DialogsPart &m_part;
    QWidget *m_body = nullptr;
    QWidget *m_content = nullptr;
    QPushButton *m_close = nullptr;
};

// Waits until the dialog is answered and drops the answer, since each change has already been
// applied by its own click. A context that is not a widget casts to null, and the dialog then has
// no parent.
QCoro::Task<> showMirrorFolders(QObject *uiContext, DialogsPart &part)
{
    auto *dialog = new MirrorFoldersDialog(part, qobject_cast<QWidget *>(uiContext));
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
}

// Runs while static objects are initialised and puts this screen into the hook that
// showMirrorFoldersDialog tests and calls. The constant exists for that side effect, so
// dialogsScreens() has to work that early.
const bool registered = [] {
    dialogsScreens().mirrorFolders = showMirrorFolders;
    return true;
}();

} // namespace
} // namespace corvanta
