/*
 * Shows the notice that comes before pairing and awaits its answer: a scrolling body of three
 * plain-text paragraphs over a row of two buttons. Each button closes the dialog through a shared
 * routine, and that result travels through showDialog back to the awaiting caller. The two longer
 * paragraphs are fixed Italian text, while the title, the hint and the buttons use the current
 * language. The function is handed to the pairing side by a static initialiser, so that side
 * reaches it through the presenter it was given.
 */
#include "dialogs/welcome_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "dialogs/dialog_routines.h"
#include "phone/pairing_screens.h"
#include "texts/app_localizations.h"
#include "texts/localization_scope.h"

namespace corvanta {

namespace {

constexpr int kPartGap = 12;
// A lower bound for the scroll area, not a fixed size: the dialog can be enlarged, and text that
// does not fit scrolls.
const QSize kBodySize(520, 360);

// Italian in every language, as the notice's last line.
const char kIntroduction[]
    = "Corvanta costruisce un'unica mappa di tutti i tuoi file personali (foto, video, documenti, audio), "
      "che puoi usare dal computer e dal telefono.\n\n"
      "⚠️ Corvanta indicizza solo le tue cartelle standard Immagini, Video, Musica e Documenti con le loro "
      "sottocartelle: i file tenuti altrove non vengono trovati. Spostali lì prima di proseguire.\n\n"
      "💡 Se sul telefono hai molte foto o video, copiali prima con il cavo: collega il telefono, scegli "
      "\"Trasferimento file\" e trascina le sue cartelle DCIM/Camera e Movies nella cartella Immagini del "
      "computer. Corvanta le indicizzerà da solo.";
const char kRereadLine[] = "Puoi rileggere questa guida in qualsiasi momento dal pulsante ❓ in alto a destra.";

QLabel *paragraph(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// A null or non-widget context makes the cast give null, and the dialog then has no parent.
// Otherwise it is attached to the top-level window that holds the widget, not to the widget
// itself.
QCoro::Task<std::optional<bool>> showPairingWelcomeDialog(QObject *uiContext)
{
    QWidget *parent = qobject_cast<QWidget *>(uiContext);
    const AppLocalizations &t = currentTexts();
    auto *dialog = new QDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("welcomeDialog"));
    dialog->setWindowTitle(t.beforePairingReadThisText());
    setDismissible(*dialog, false);

    auto *column = new QVBoxLayout(dialog);
    auto *scroll = new QScrollArea(dialog);
    // Lets the body follow the viewport's width, which the word-wrapped labels need to break their
    // lines correctly.
    scroll->setWidgetResizable(true);
    scroll->setMinimumSize(kBodySize);
    auto *body = new QWidget(scroll);
    auto *parts = new QVBoxLayout(body);
    parts->setSpacing(kPartGap);
    QLabel *introduction = paragraph(QString::fromUtf8(kIntroduction), body);
    introduction->setObjectName(QStringLiteral("welcomeIntroduction"));
    parts->addWidget(introduction);
    parts->addWidget(paragraph(t.generateThumbnailsFirstHintText(), body));
    parts->addWidget(paragraph(QString::fromUtf8(kRereadLine), body));
    // Takes up the spare height, so the paragraphs stay together at the top when the window grows.
    parts->addStretch();
    scroll->setWidget(body);
    column->addWidget(scroll);

    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *close = buttons->addButton(t.closeText(), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    close->setFlat(true);
    // Push buttons in a dialog are auto-default by default, so with the focus on this one Enter
    // would press it. Enter is meant to go to the proceed button.
    close->setAutoDefault(false);
    QPushButton *proceed = buttons->addButton(t.understoodProceedText(), QDialogButtonBox::AcceptRole);
    proceed->setObjectName(QStringLiteral("proceed"));
    proceed->setDefault(true);
    QFont emphasised = proceed->font();
    emphasised.setBold(true);
    proceed->setFont(emphasised);
    column->addWidget(buttons);
    // The dialog is also the context object of both connections, so they end with it and the
    // captured pointer is not used after its deletion.
    QObject::connect(close, &QPushButton::clicked, dialog, [dialog] { closeDialogFalse(*dialog); });
    QObject::connect(proceed, &QPushButton::clicked, dialog, [dialog] { closeDialogTrue(*dialog); });

    QCoro::Task<std::optional<bool>> showing = showDialog<bool>(dialog);
    std::optional<bool> answer = co_await std::move(showing);
    co_return answer;
}

namespace {

// Registered when the library loads, as the other dialogs are.
const bool registered = [] {
    setPairingNoticePresenter(showPairingWelcomeDialog);
    return true;
}();

} // namespace

} // namespace corvanta
