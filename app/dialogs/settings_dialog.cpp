// The settings dialog and the language menu's screen.
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/detached.h"
#include "dialogs/dialog_routines.h"
#include "dialogs/dialogs_part.h"
#include "texts/app_localizations.h"
#include "texts/language_chooser.h"
#include "texts/language_menu.h"

namespace corvanta {
namespace {

// Plain text is forced because a label otherwise guesses the format, and a path or translation
// with "<" in it could be taken for markup.
QLabel *plain(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A code that matches no entry of the table gets the "follow the system" label, so an unknown
// stored value still shows a name.
QString languageName(const QString &code, const AppLocalizations &t)
{
    for (const LanguageEntry &entry : kLanguageEntries) {
        if (code == QLatin1String(entry.code))
            return QString::fromUtf8(entry.name);
    }
    return t.followMacosText();
}

// A settings row: icon, title over subtitle, and the row's controls at its end.
struct Row {
    // The parent given to settingsRow owns all three; these pointers must not be used once that
    // content is deleted.
    QWidget *widget;
    QHBoxLayout *end;
    QLabel *subtitle;
};

// Builds the row's widget but does not place it: the caller adds it to a layout. The text column
// takes the spare width, which keeps the controls at the right edge.
Row settingsRow(QWidget *parent, const QString &glyph, const QString &title, const QString &subtitle)
{
    auto *w = new QWidget(parent);
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(12);
    QLabel *icon = plain(glyph, w);
    icon->setFixedWidth(24);
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    QLabel *titleLabel = plain(title, w);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    col->addWidget(titleLabel);
    QLabel *sub = plain(subtitle, w);
    sub->setWordWrap(true);
    // A default name; the language and log rows give theirs another one after the row is built.
    sub->setObjectName(QStringLiteral("subtitle"));
    col->addWidget(sub);
    row->addLayout(col, 1);
    // Added empty; the caller puts its controls in later through the returned pointer.
    auto *end = new QHBoxLayout;
    end->setSpacing(4);
    row->addLayout(end);
    return {w, end, sub};
}

QToolButton *iconButton(QWidget *parent, const QString &glyph, const QString &tooltip, const QString &name)
{
    auto *button = new QToolButton(parent);
    button->setText(glyph);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setObjectName(name);
    return button;
}

// Fixed, because the height of the wrapped texts is worked out for exactly this width in
// rebuild().
constexpr int kContentWidth = 470;

// Built afresh after every change, as the host and the settings answer anew.
class SettingsDialog final : public QDialog {
public:
    // Creates only what outlives a rebuild: the scroll area and the close button. rebuild() uses
    // both, so it comes last.
    SettingsDialog(DialogsPart &part, QWidget *parent)
        : QDialog(parent)
        , m_part(part)
    {
        setObjectName(QStringLiteral("settingsDialog"));
        auto *col = new QVBoxLayout(this);
        m_scroll = new QScrollArea(this);
        m_scroll->setWidgetResizable(true);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        col->addWidget(m_scroll, 1);
        auto *actions = new QHBoxLayout;
        actions->addStretch(1);
        m_close = new QPushButton(this);
        m_close->setObjectName(QStringLiteral("closeButton"));
        connect(m_close, &QPushButton::clicked, this, [this] { closeDialog(*this); });
        actions->addWidget(m_close);
        col->addLayout(actions);
        rebuild();
    }

    // Makes a complete new content widget, starts the reads for its login switch and language
    // name, then swaps it for the old one. It runs at construction and after the login item, the
    // alert days or the language change, so no row needs code to update itself. The title and
    // close button are outside the content and get their texts again here, since the language may
    // have changed.
    void rebuild()
    {
        const AppLocalizations &t = AppLocalizations::of(this);
        setWindowTitle(QStringLiteral("⚙ ") + t.settingsText());
        m_close->setText(t.closeText());
        // The old content goes with its pending answers: their results are dropped.
        auto *content = new QWidget;
        // It has no parent until the scroll area takes ownership of it at the end.
        content->setObjectName(QStringLiteral("settingsContent"));
        content->setFixedWidth(kContentWidth);
        auto *col = new QVBoxLayout(content);
        col->setSpacing(4);

        // Start at login: on while the host has not answered.
        Row login = settingsRow(content, QStringLiteral("▶"), t.launchAtLoginText(), t.startsHiddenInMenuBarText());
        auto *loginSwitch = new QCheckBox(login.widget);
        loginSwitch->setObjectName(QStringLiteral("loginSwitch"));
        loginSwitch->setChecked(true);
        // Marks the checked state as provisional until the host's answer replaces it.
        loginSwitch->setProperty("pending", true);
        login.end->addWidget(loginSwitch);
        // clicked comes from the user and not from setChecked, so the answer set below does not
        // send a change back to the host.
        connect(loginSwitch, &QCheckBox::clicked, this, [this](bool on) {
            // Tied to the dialog, not to the content, because the rebuild that follows replaces
            // the content.
            runDetached(this, m_part.setLoginItem(on), std::function<void()>([this] { rebuild(); }));
        });
        // The answer arrives on a later turn, when a rebuild may already have deleted this switch.
        QPointer<QCheckBox> switchAlive(loginSwitch);
        runDetached(content, m_part.readLoginItemState(), std::function<void(bool)>([switchAlive](bool on) {
            if (!switchAlive)
                return;
            switchAlive->setChecked(on);
            switchAlive->setProperty("pending", false);
        }));
        col->addWidget(login.widget);

        // Backup-disk alert.
        const int days = m_part.backupWarnDays();
        Row alert = settingsRow(
            content, QStringLiteral("🔔"), t.backupDiskAlertAfterText(), t.daysWithoutConnectionText(days));
        QToolButton *minus
            = iconButton(alert.widget, QStringLiteral("⊖"), QStringLiteral("−1 giorno"), QStringLiteral("minusDay"));
        // Together with the plus button this holds the steps between 1 and 60: at 2, minus still
        // works and leads to 1, where it is disabled; at 59, plus leads to 60.
        minus->setEnabled(days >= 2);
        QLabel *count = plain(QString::number(days), alert.widget);
        count->setObjectName(QStringLiteral("daysCount"));
        count->setFixedWidth(28);
        count->setAlignment(Qt::AlignCenter);
        QFont bold = count->font();
        bold.setBold(true);
        count->setFont(bold);
        QToolButton *plus
            = iconButton(alert.widget, QStringLiteral("⊕"), QStringLiteral("+1 giorno"), QStringLiteral("plusDay"));
        plus->setEnabled(days <= 59);
        alert.end->addWidget(minus);
        alert.end->addWidget(count);
        alert.end->addWidget(plus);
        // Both buttons only report a step. The number beside them changes when the value has been
        // stored and the content is rebuilt.
        connect(minus, &QToolButton::clicked, this, [this] { changeDays(-1); });
        connect(plus, &QToolButton::clicked, this, [this] { changeDays(+1); });
        col->addWidget(alert.widget);

        // Language: the name of the stored choice, read for this build.
        Row language = settingsRow(content, QStringLiteral("🌐"), t.languageText(), QString());
        language.subtitle->setObjectName(QStringLiteral("languageName"));
        auto *languageButton = new QPushButton(QStringLiteral("›"), language.widget);
        languageButton->setFlat(true);
        languageButton->setObjectName(QStringLiteral("languageRow"));
        language.end->addWidget(languageButton);
        connect(languageButton, &QPushButton::clicked, this,
            [this] { runDetached(this, m_part.chooseUiLanguage(), std::function<void()>([this] { rebuild(); })); });
        // Both are checked in the answer: the label may have gone with an earlier content, and the
        // dialog is needed to find the current translations.
        QPointer<QLabel> nameAlive(language.subtitle);
        QPointer<QWidget> self(this);
        runDetached(content, m_part.readUiLocale(), std::function<void(QString)>([nameAlive, self](QString code) {
            if (nameAlive && self)
                nameAlive->setText(languageName(code, AppLocalizations::of(self.data())));
        }));
        col->addWidget(language.widget);

        auto *divider = new QFrame(content);
        divider->setFrameShape(QFrame::HLine);
        col->addWidget(divider);

        // Diagnostic log.
        const QString path = m_part.logFilePath();
        // A path has no blanks to wrap at: it may break after each "/" instead of being cut.
        QString shownPath = path;
        // The inserted character is a zero-width space, invisible but breakable. The changed copy
        // no longer names the file, so it serves for display only and the tests for an empty path
        // use the original.
        shownPath.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
        Row logRow = settingsRow(
            content, QStringLiteral("📄"), t.diagnosticLogText(), path.isEmpty() ? t.unavailableText() : shownPath);
        logRow.subtitle->setObjectName(QStringLiteral("logPath"));
        // Only a real path gets the fixed-width font; the "unavailable" text keeps the normal one.
        if (!path.isEmpty()) {
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPointSize(11);
            logRow.subtitle->setFont(mono);
        }
        QToolButton *folder = iconButton(
            logRow.widget, QStringLiteral("📂"), t.openLogFolderInFinderText(), QStringLiteral("openLogFolder"));
        QToolButton *viewer = iconButton(
            logRow.widget, QStringLiteral("👁"), t.showLastLogLinesText(), QStringLiteral("showLogViewer"));
        logRow.end->addWidget(folder);
        logRow.end->addWidget(viewer);
        // Neither log button asks for a rebuild afterwards, unlike the controls above, which
        // change a value shown here.
        connect(folder, &QToolButton::clicked, this, [this] { runDetached(m_part.openLogFolder()); });
        connect(viewer, &QToolButton::clicked, this, [this] { runDetached(m_part.showLogViewer()); });
        col->addWidget(logRow.widget);
        col->addStretch(1);

        // The old content may be sending the signal that led here.
        if (QWidget *old = m_scroll->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        m_scroll->setWidget(content);
        // Wider than the content, to leave space for the margins around it.
        setMinimumWidth(kContentWidth + 40);
        // Tall enough for the whole content in every language; a scroll bar only on a
        // screen too small for it.
        content->adjustSize();
        // Wrapped labels need more height the narrower they are, so the height is asked for the
        // real width; the size hint alone may assume another one.
        const int height
            = content->hasHeightForWidth() ? content->heightForWidth(kContentWidth) : content->sizeHint().height();
        const QScreen *shown = screen();
        // With 900 pixels available the room is 740: content of 500 gets its full 500, content of
        // 800 gets 740 and scrolls. Without a known screen the content's own height is used.
        const int room = shown ? shown->availableGeometry().height() - 160 : height;
        m_scroll->setMinimumHeight(qMin(height, room));
    }

private:
    void changeDays(int delta)
    {
        // The rebuild waits for the task to finish, so it reads the value already changed and sets
        // the limits of both buttons from it.
        runDetached(this, m_part.changeBackupWarnDays(delta), std::function<void()>([this] { rebuild(); }));
    }

    // A reference, so the part must outlive the dialog and the tasks started from it.
    DialogsPart &m_part;
    QScrollArea *m_scroll = nullptr;
    QPushButton *m_close = nullptr;
};

// Ends when the dialog closes. The answer is dropped because each control has already applied its
// change; there is nothing to confirm or undo.
QCoro::Task<> showSettings(QObject *uiContext, DialogsPart &part)
{
    auto *dialog = new SettingsDialog(part, qobject_cast<QWidget *>(uiContext));
    QCoro::Task<std::optional<QVariant>> showing = showDialogAnswer(dialog);
    co_await std::move(showing);
}

// The current code is taken by value: a coroutine keeps its own copy, which stays valid across the
// wait even if the caller's text is gone.
QCoro::Task<std::optional<QString>> showLanguageMenu(QObject *uiContext, QString current)
{
    auto *menu = new LanguageMenu(AppLocalizations::of(uiContext), current, qobject_cast<QWidget *>(uiContext));
    QCoro::Task<std::optional<QVariant>> showing
        = showDialogAnswer(menu, [](QDialog &dialog) -> std::optional<QVariant> {
              // The cast holds because the dialog handed to this function is the menu created
              // above.
              const std::optional<QString> chosen = static_cast<LanguageMenu &>(dialog).chosen();
              if (!chosen)
                  return std::nullopt;
              return QVariant(*chosen);
          });
    const std::optional<QVariant> answer = co_await std::move(showing);
    // None means the menu was closed without a choice; a chosen text, even an empty one, is passed
    // on as a choice.
    if (!answer)
        co_return std::nullopt;
    co_return answer->toString();
}

// Fills both slots while static objects are initialised. DialogsPart tests a slot before calling
// it, so its logic also runs where these screens are not linked in.
const bool registered = [] {
    dialogsScreens().settings = showSettings;
    dialogsScreens().languageMenu = showLanguageMenu;
    return true;
}();

} // namespace
} // namespace corvanta
