// The guide dialog and the feature tour's dialog over the map.
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "dialogs/dialogs_part.h"
#include "dialogs/feature_row.h"
#include "dialogs/feature_tour.h"
#include "dialogs/guide.h"
#include "texts/app_localizations.h"

namespace corvanta {
namespace {

const QColor kAccent(0x64, 0xb5, 0xf6);
const QColor kGreen(0x66, 0xbb, 0x6a);
const QColor kOrange(0xff, 0xa7, 0x26);
const QColor kRed(0xef, 0x53, 0x50);

// Plain text format keeps characters such as "<" in a file name from being read as markup. The
// default colour is invalid, which leaves the label in the palette's own colour.
QLabel *plain(const QString &text, QWidget *parent, const QColor &colour = QColor())
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (colour.isValid())
        label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    return label;
}

// A button that is one bordered box: play icon, text, chevron, in the accent colour.
QPushButton *tourBox(QWidget *parent, const QString &text)
{
    auto *box = new QPushButton(parent);
    box->setObjectName(QStringLiteral("reviewPresentation"));
    // The QPushButton selector keeps the border on the box itself; a rule without it would also
    // reach the labels inside.
    box->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 8px; color: %1; padding: 10px; }")
            .arg(kAccent.name()));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 8, 12, 8);
    row->addWidget(plain(QStringLiteral("▶"), box, kAccent));
    QLabel *label = plain(text, box, kAccent);
    label->setObjectName(QStringLiteral("reviewPresentationText"));
    row->addWidget(label, 1);
    row->addWidget(plain(QStringLiteral("›"), box, kAccent));
    // A push button takes its size from its own text and ignores a layout placed in it. This one
    // has no text, so without the minimum height the row would be squeezed.
    box->setMinimumHeight(row->sizeHint().height());
    return box;
}

// Everything one opening of the guide shares across its rebuilds.
struct GuideOpening {
    // Absent means not loaded, which is different from an empty list: that one was loaded and
    // holds no issues.
    std::optional<QList<FileIssue>> issues;
    // True from the start of a load until its list arrives, so that a rebuild in between does not
    // start a second one.
    bool loading = false;
};

// The guide with its help rows, the list of file issues and the action buttons. Its content is not
// updated in place: each change of m_state is followed by rebuild(), which makes everything anew.
// The first rebuild comes from the constructor and starts the load, and the arriving list causes
// the next one. An issue action clears the list and so sends the dialog through the same path
// again.
class GuideDialog final : public QDialog {
public:
    GuideDialog(DialogsPart &part, QWidget *parent)
        : QDialog(parent)
        , m_part(part)
    {
        setObjectName(QStringLiteral("guideDialog"));
        auto *col = new QVBoxLayout(this);
        m_scroll = new QScrollArea(this);
        m_scroll->setWidgetResizable(true);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        col->addWidget(m_scroll, 1);
        m_actions = new QHBoxLayout;
        col->addLayout(m_actions);
        // Must come last, because rebuild() fills the scroll area and the action row made above.
        rebuild();
    }

    void rebuild()
    {
        const AppLocalizations &t = AppLocalizations::of(this);
        // Placed before the content is built, so that the pass which starts the load already shows
        // the loading text and the bar.
        if (!m_state.issues && !m_state.loading) {
            m_state.loading = true;
            QPointer<GuideDialog> self(this);
            runDetached(
                this, m_part.loadFileIssues(), std::function<void(QList<FileIssue>)>([self](QList<FileIssue> list) {
                    self->m_state.issues = std::move(list);
                    self->m_state.loading = false;
                    self->rebuild();
                }));
        }
        setWindowTitle(t.quickGuideText());

        auto *content = new QWidget;
        // The fixed width makes the height depend on the texts alone. The dialog's minimum width
        // of 520 leaves 40 for margins and the vertical scroll bar, which matters because the
        // horizontal one is switched off.
        content->setFixedWidth(480);
        auto *col = new QVBoxLayout(content);
        col->setSpacing(16);
        QPushButton *tour = tourBox(content, t.reviewPresentationText());
        connect(tour, &QPushButton::clicked, this, [this] { startTour(); });
        col->addWidget(tour);
        col->addWidget(
            new FeatureRow(QStringLiteral("🔗"), kAccent, t.pairingMobileDeviceText(), t.pairingStepsText(), content));
        col->addWidget(new FeatureRow(
            QStringLiteral("🔌"), kAccent, t.copyViaUsbBeforePairingText(), t.usbCopyStepsText(), content));
        col->addWidget(new FeatureRow(
            QStringLiteral("💾"), kAccent, t.backupToExternalDriveText(), t.backupToExternalDriveStepsText(), content));
        col->addWidget(
            new FeatureRow(QStringLiteral("🗺"), kAccent, t.pinColorsText(), t.pinColorsLegendText(), content));
        col->addWidget(new FeatureRow(
            QStringLiteral("\u2139"), kAccent, t.whatAppIndexesText(), t.whatAppIndexesDetailsText(), content));
        auto *divider = new QFrame(content);
        divider->setFrameShape(QFrame::HLine);
        col->addWidget(divider);

        // Tests for presence first, since the list may not be dereferenced while it is absent.
        const bool anyIssue = m_state.issues && !m_state.issues->isEmpty();
        auto *warnings = new QHBoxLayout;
        QLabel *icon
            = plain(anyIssue ? QStringLiteral("⚠") : QStringLiteral("✔"), content, anyIssue ? kOrange : kGreen);
        icon->setObjectName(QStringLiteral("warningsIcon"));
        warnings->addWidget(icon);
        auto *warningsText = new QVBoxLayout;
        QLabel *title = plain(t.warningsText(), content);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        warningsText->addWidget(title);
        QString subtitle;
        // Loading is asked first because the list is absent during a load, and that would
        // otherwise give an empty subtitle.
        if (m_state.loading)
            subtitle = t.loadingText();
        else if (!m_state.issues)
            subtitle = QString();
        else if (m_state.issues->isEmpty())
            subtitle = t.noWarningsText();
        else
            subtitle = t.filesWithIssuesText(int(m_state.issues->size()));
        QLabel *sub = plain(subtitle, content);
        sub->setObjectName(QStringLiteral("warningsSubtitle"));
        warningsText->addWidget(sub);
        warnings->addLayout(warningsText, 1);
        col->addLayout(warnings);
        if (m_state.loading) {
            auto *bar = new QProgressBar(content);
            // An equal minimum and maximum turns the bar into a busy indicator, as the load
            // reports no progress.
            bar->setRange(0, 0);
            bar->setMaximumHeight(4);
            bar->setTextVisible(false);
            col->addWidget(bar);
        }
        if (anyIssue) {
            for (const FileIssue &issue : *m_state.issues)
                col->addWidget(issueRow(content, t, issue));
        }
        col->addStretch(1);
        // setWidget() would delete the previous content at once. A rebuild can follow from a click
        // on a button in that content, so it is taken out first and deleted later, when control is
        // back in the event loop.
        if (QWidget *old = m_scroll->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        m_scroll->setWidget(content);
        setMinimumWidth(520);

        // Actions, in order.
        while (QLayoutItem *item = m_actions->takeAt(0)) {
            // Deleting the layout item leaves its button behind as a child of the dialog, so the
            // button is removed separately. It is hidden at once, or it would stay visible until
            // the delayed deletion. The stretch has no widget and gives null here.
            if (QWidget *w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        m_actions->addStretch(1);
        if (anyIssue) {
            auto *ignoreAll = new QPushButton(t.ignoreAllText(), this);
            ignoreAll->setObjectName(QStringLiteral("action"));
            connect(ignoreAll, &QPushButton::clicked, this, [this] { runAndReload(m_part.clearFileIssues()); });
            m_actions->addWidget(ignoreAll);
        }
        auto *regenerate = new QPushButton(t.regenerateAllThumbnailsText(), this);
        regenerate->setObjectName(QStringLiteral("action"));
        connect(regenerate, &QPushButton::clicked, this, [this] {
            // The part is fetched before closing, so nothing after closeDialog() reads a member of
            // the dialog. The clearing is started without the dialog as its context, unlike the
            // issue actions, because it has to go on after the guide has closed.
            DialogsPart &part = m_part;
            closeDialog(*this);
            runDetached(part.clearThumbnailCache());
        });
        m_actions->addWidget(regenerate);
        auto *close = new QPushButton(t.closeText(), this);
        close->setObjectName(QStringLiteral("action"));
        connect(close, &QPushButton::clicked, this, [this] { closeDialog(*this); });
        m_actions->addWidget(close);
    }

private:
    // Builds one card: icon, name, reason with date, and the two buttons. The values set first are
    // the fallback, so a reason other than hashMismatch and fileMissing is shown as a thumbnail
    // that was not generated.
    QWidget *issueRow(QWidget *parent, const AppLocalizations &t, const FileIssue &issue)
    {
        auto *card = new QFrame(parent);
        card->setObjectName(QStringLiteral("fileIssueRow"));
        card->setFrameShape(QFrame::StyledPanel);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(8, 4, 8, 4);
        QString glyph = QStringLiteral("🖼");
        QColor colour = kOrange;
        QString reason = t.thumbnailNotGeneratedText();
        if (issue.reason == u"hashMismatch") {
            glyph = QStringLiteral("⛨");
            colour = kRed;
            reason = t.invalidHashText();
        } else if (issue.reason == u"fileMissing") {
            glyph = QStringLiteral("⊘");
            colour = kRed;
            reason = t.fileNotFoundOnDiskText();
        }
        QLabel *icon = plain(glyph, card, colour);
        icon->setObjectName(QStringLiteral("issueIcon"));
        row->addWidget(icon);
        auto *col = new QVBoxLayout;
        col->setSpacing(0);
        const QString name = issue.name.isEmpty() ? QStringLiteral("???") : issue.name;
        QLabel *title = plain(name, card);
        title->setObjectName(QStringLiteral("issueName"));
        // With the Ignored policy the label's text length has no say in the width, so a long name
        // is cut off instead of pushing the buttons out of the card. The tool tip holds the full
        // name.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        title->setToolTip(name);
        col->addWidget(title);
        // A time stamp that does not read as a date adds nothing. "2024-03-05 10:20" adds
        // "05/03/2024" after the dot.
        if (const std::optional<QString> date = fileIssueDate(issue.ts))
            reason += QStringLiteral("  ·  ") + *date;
        QLabel *sub = plain(reason, card);
        sub->setObjectName(QStringLiteral("issueSubtitle"));
        col->addWidget(sub);
        row->addLayout(col, 1);
        auto *request = new QPushButton(t.requestText(), card);
        request->setObjectName(QStringLiteral("requestIssue"));
        request->setFlat(true);
        request->setStyleSheet(QStringLiteral("color: %1;").arg(kAccent.name()));
        auto *ignore = new QPushButton(t.ignoreText(), card);
        ignore->setObjectName(QStringLiteral("ignoreIssue"));
        ignore->setFlat(true);
        // Copied for the two click handlers, because `issue` lives in m_state.issues, and that
        // list is reset while the card may still exist.
        const QString hash = issue.hash;
        connect(request, &QPushButton::clicked, this, [this, hash] {
            // An issue without a hash cannot be named to the part, so its buttons do nothing.
            if (!hash.isEmpty())
                runAndReload(m_part.reRequestFromIssue(hash));
        });
        connect(ignore, &QPushButton::clicked, this, [this, hash] {
            if (!hash.isEmpty())
                runAndReload(m_part.dismissFileIssue(hash));
        });
        row->addWidget(request);
        row->addWidget(ignore);
        return card;
    }

    // Runs an issue action, then loads the list again and rebuilds.
    void runAndReload(QCoro::Task<> action)
    {
        QPointer<GuideDialog> self(this);
        runDetached(this, std::move(action), std::function<void()>([self] {
            // rebuild() starts a load only when the list is absent and no load is marked as
            // running, so both are reset before it. Until the new list arrives the dialog shows
            // its loading state.
            self->m_state.issues.reset();
            self->m_state.loading = false;
            self->rebuild();
        }));
    }

    void startTour()
    {
        // Same order as for the thumbnails: take the part, close, then start. The guide is closed
        // first so that it does not cover the map the tour is shown over.
        DialogsPart &part = m_part;
        closeDialog(*this);
        runDetached(part.showOverMap());
    }

    DialogsPart &m_part;
    GuideOpening m_state;
    // This and the action row last as long as the dialog; a rebuild replaces only what they hold.
    QScrollArea *m_scroll = nullptr;
    QHBoxLayout *m_actions = nullptr;
};

// Waits for the guide to close, ignores its answer and then calls `closed`, if there is one. Both
// parameters are kept in the coroutine, so they stay valid after showGuide has returned.
QCoro::Task<> runGuide(GuideDialog *dialog, std::function<void()> closed)
{
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
    if (closed)
        closed();
}

// The opener does not wait: the dialog is open when this returns, and its close hands
// over to `closed`.
void showGuide(QObject *uiContext, DialogsPart &part, std::function<void()> closed)
{
    // A context that is not a widget casts to null, and the dialog then opens without a parent.
    runDetached(runGuide(new GuideDialog(part, qobject_cast<QWidget *>(uiContext)), std::move(closed)));
}

// A frameless, see-through dialog holding the tour, 32 in from every side and clipped
// to rounded corners.
class TourDialog final : public QDialog {
public:
    explicit TourDialog(QWidget *parent)
        : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    {
        setObjectName(QStringLiteral("tourDialog"));
        // Lets the map show through the margin and the clipped corners.
        setAttribute(Qt::WA_TranslucentBackground);
        auto *col = new QVBoxLayout(this);
        // With the fixed tour size the whole dialog measures 964 by 664: 900 and 600, plus 32 on
        // both sides.
        col->setContentsMargins(32, 32, 32, 32);
        // The tour gets its way to close as a callback, and closing the dialog is what ends the
        // wait in showTourOverMap.
        m_tour = new FeatureTour([this] { closeDialog(*this); }, this);
        m_tour->setFixedSize(900, 600);
        col->addWidget(m_tour);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(0, 0, 900, 600), 12, 12);
        // The mask is in the tour's own coordinates and does not follow its size, so the 900 by
        // 600 here and in setFixedSize must change together.
        m_tour->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    }
    FeatureTour *tour() const { return m_tour; }

private:
    FeatureTour *m_tour;
};

// Unlike showGuide, this hands its task to the caller and completes only when the tour has closed.
// DialogsPart::showOverMap depends on that to bring the map panel back after the tour and not
// during it.
QCoro::Task<> showTourOverMap(QObject *uiContext)
{
    auto *dialog = new TourDialog(qobject_cast<QWidget *>(uiContext));
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
}

// The initialiser runs while the program starts and fills the two slots that DialogsPart tests
// before use, so the part needs no direct link to these dialogs. Everything here is local to this
// unit; in a static library the linker may leave it out unless told to keep it, and both slots
// would then stay empty.
const bool registered = [] {
    dialogsScreens().guide = showGuide;
    dialogsScreens().tourOverMap = showTourOverMap;
    return true;
}();

} // namespace
} // namespace corvanta
