/*
 * Builds the language dialog as a column of flat buttons and keeps each option's code, label and
 * mark as dynamic properties on its button. The static readers get these back from the button
 * alone, with no table to keep in step. A click records the code before it accepts the dialog, so
 * chosen() is already filled when the dialog closes that way.
 */
#include "texts/language_menu.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "texts/app_localizations.h"
#include "texts/language_chooser.h"

namespace corvanta {

namespace {
const char *const kCodeProperty = "corvantaLanguageCode";
const char *const kMarkedProperty = "corvantaLanguageMarked";
const char *const kLabelProperty = "corvantaLanguageLabel";
constexpr int kMarkSize = 16;
} // namespace

LanguageMenu::LanguageMenu(const AppLocalizations &texts, const QString &current, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("languageMenu"));
    setWindowTitle(texts.languageText());
    auto *col = new QVBoxLayout(this);
    col->setSpacing(0);
    const QColor accent = palette().color(QPalette::Highlight);
    auto addOption = [&](const QString &code, const QString &label) {
        auto *option = new QPushButton(this);
        option->setFlat(true);
        option->setProperty(kCodeProperty, code);
        option->setProperty(kLabelProperty, label);
        // An empty current value marks the first option, "fr" marks only the French one, and a
        // code outside the list marks none.
        option->setProperty(kMarkedProperty, code == current);
        auto *row = new QHBoxLayout(option);
        row->setContentsMargins(12, 6, 12, 6);
        row->setSpacing(8);
        auto *mark = new QLabel(code == current ? QStringLiteral("✓") : QString(), option);
        // The fixed width applies to unmarked rows too, which keeps the names aligned.
        mark->setFixedWidth(kMarkSize);
        QFont markFont = mark->font();
        markFont.setPixelSize(kMarkSize);
        mark->setFont(markFont);
        mark->setStyleSheet(QStringLiteral("color: %1;").arg(accent.name()));
        row->addWidget(mark);
        auto *name = new QLabel(label, option);
        name->setTextFormat(Qt::PlainText);
        row->addWidget(name, 1);
        // A push button takes its size hint from its own text and icon, not from a layout placed
        // inside it, so the row's height has to be set by hand.
        option->setMinimumHeight(row->sizeHint().height());
        // The code is captured by value because the click comes long after addOption() has
        // returned.
        connect(option, &QPushButton::clicked, this, [this, code] {
            m_chosen = code;
            accept();
        });
        m_options.append(option);
        col->addWidget(option);
    };
    addOption(QString(), texts.followMacosText());
    for (const LanguageEntry &entry : kLanguageEntries)
        addOption(QString::fromLatin1(entry.code), QString::fromUtf8(entry.name));
}

QString LanguageMenu::codeOf(const QAbstractButton *option)
{
    // A null option gives the same empty string as the option that follows the system, so a caller
    // that must tell them apart checks the pointer first.
    return option ? option->property(kCodeProperty).toString() : QString();
}

bool LanguageMenu::isMarked(const QAbstractButton *option)
{
    return option && option->property(kMarkedProperty).toBool();
}

QString LanguageMenu::labelOf(const QAbstractButton *option)
{
    return option ? option->property(kLabelProperty).toString() : QString();
}

} // namespace corvanta
