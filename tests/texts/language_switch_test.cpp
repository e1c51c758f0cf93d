#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "scope_fixture.h"
#include "texts/language_menu.h"

namespace corvanta {
namespace {

using testing::ScopeTest;

// A screen element that reads its text at build and again on Qt's language change.
class SettingsLabel final : public QLabel {
public:
    SettingsLabel() { retranslate(); }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange)
            retranslate();
        QLabel::changeEvent(event);
    }

private:
    void retranslate() { setText(AppLocalizations::of(this).settingsText()); }
};

// An open screen reads German after a switch, Qt's own Cancel button included, and a
// text object fetched before the switch stays usable.
TEST_F(ScopeTest, OpenScreensFollowTheSwitch)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *label = new SettingsLabel;
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    layout->addWidget(label);
    layout->addWidget(buttons);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(label->text(), QStringLiteral("Settings"));
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));

    const AppLocalizations &before = AppLocalizations::of(label);
    scope().setLocaleOverride(QStringLiteral("de"));
    const AppLocalizations &de = lookupAppLocalizations(QStringLiteral("de"));
    EXPECT_TRUE(testing::spinUntil([&] { return label->text() == de.settingsText(); }, 5000))
        << label->text().toStdString();
    EXPECT_TRUE(testing::spinUntil(
        [&] { return buttons->button(QDialogButtonBox::Cancel)->text() == QStringLiteral("Abbrechen"); }, 5000))
        << buttons->button(QDialogButtonBox::Cancel)->text().toStdString();
    EXPECT_EQ(before.settingsText(), QStringLiteral("Settings"));

    scope().setLocaleOverride(QStringLiteral("pt"));
    EXPECT_TRUE(testing::spinUntil(
        [&] { return buttons->button(QDialogButtonBox::Cancel)->text() == QStringLiteral("Cancelar"); }, 5000))
        << buttons->button(QDialogButtonBox::Cancel)->text().toStdString();

    // Back to the system's English: the screen follows at once.
    scope().setLocaleOverride(std::nullopt);
    EXPECT_TRUE(testing::spinUntil(
        [&] {
            return label->text() == QStringLiteral("Settings")
                && buttons->button(QDialogButtonBox::Cancel)->text() == QStringLiteral("Cancel");
        },
        5000))
        << label->text().toStdString();
}

// The menu lists "follow the system" and the six languages, checking the stored choice.
TEST_F(ScopeTest, LanguageMenuChecksTheStoredChoice)
{
    const AppLocalizations &en = lookupAppLocalizations(QStringLiteral("en"));
    struct Case {
        QString stored;
        QString checkedCode; // "-" when none is checked
    };
    for (const Case &c : {Case{QString(), QString()}, Case{"fr", "fr"}, Case{"ja", "-"}}) {
        SCOPED_TRACE(c.stored.toStdString());
        LanguageMenu menu(en, c.stored);
        EXPECT_EQ(menu.title(), en.languageText());
        const QList<QAction *> actions = menu.actions();
        ASSERT_EQ(actions.size(), 7);
        EXPECT_EQ(actions[0]->text(), en.followMacosText());
        QStringList codes;
        QStringList names;
        QString checked = QStringLiteral("-");
        for (QAction *a : actions) {
            codes << LanguageMenu::codeOf(a);
            names << a->text();
            if (a->isChecked())
                checked = LanguageMenu::codeOf(a);
        }
        EXPECT_EQ(codes, (QStringList{"", "it", "en", "es", "fr", "de", "pt"}));
        EXPECT_EQ(names.mid(1), (QStringList{"Italiano", "English", "Español", "Français", "Deutsch", "Português"}));
        EXPECT_EQ(checked, c.checkedCode);
    }
}

} // namespace
} // namespace corvanta
