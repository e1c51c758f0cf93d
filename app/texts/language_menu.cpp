#include "texts/language_menu.h"

#include "texts/app_localizations.h"
#include "texts/language_chooser.h"

namespace corvanta {

namespace {
const char *const kCodeProperty = "corvantaLanguageCode";
}

LanguageMenu::LanguageMenu(const AppLocalizations &texts, const QString &stored, QWidget *parent)
    : QMenu(parent)
{
    setTitle(texts.languageText());
    QAction *follow = addAction(texts.followMacosText());
    follow->setCheckable(true);
    follow->setChecked(stored.isEmpty());
    follow->setProperty(kCodeProperty, QString());
    for (const LanguageEntry &entry : kLanguageEntries) {
        QAction *action = addAction(QString::fromUtf8(entry.name));
        action->setCheckable(true);
        action->setChecked(stored == QLatin1String(entry.code));
        action->setProperty(kCodeProperty, QString::fromLatin1(entry.code));
    }
}

QString LanguageMenu::codeOf(const QAction *action)
{
    return action ? action->property(kCodeProperty).toString() : QString();
}

std::optional<QString> LanguageMenu::choose(const QPoint &at)
{
    QAction *chosen = exec(at);
    if (!chosen)
        return std::nullopt;
    return codeOf(chosen);
}

} // namespace corvanta
