#include <QAbstractButton>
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

// The menu lists "follow the system" and the six languages, marking the current choice;
// choosing an option closes it with its code.
TEST_F(ScopeTest, LanguageMenuMarksTheCurrentChoice)
{
    const AppLocalizations &en = lookupAppLocalizations(QStringLiteral("en"));
    struct Case {
        QString current;
        QString markedCode; // "-" when none is marked
    };
    for (const Case &c : {Case{QString(), QString()}, Case{"fr", "fr"}, Case{"ja", "-"}}) {
        SCOPED_TRACE(c.current.toStdString());
        LanguageMenu menu(en, c.current);
        EXPECT_EQ(menu.windowTitle(), en.languageText());
        const QList<QAbstractButton *> options = menu.options();
        ASSERT_EQ(options.size(), 7);
        EXPECT_EQ(LanguageMenu::labelOf(options[0]), en.followMacosText());
        QStringList codes;
        QStringList names;
        QString marked = QStringLiteral("-");
        for (QAbstractButton *o : options) {
            codes << LanguageMenu::codeOf(o);
            names << LanguageMenu::labelOf(o);
            if (LanguageMenu::isMarked(o))
                marked = LanguageMenu::codeOf(o);
        }
        EXPECT_EQ(codes, (QStringList{"", "it", "en", "es", "fr", "de", "pt"}));
        EXPECT_EQ(names.mid(1), (QStringList{"Italiano", "English", "Español", "Français", "Deutsch", "Português"}));
        EXPECT_EQ(marked, c.markedCode);
        EXPECT_FALSE(menu.chosen());
        options[3]->click();
        EXPECT_EQ(menu.chosen(), std::optional<QString>(QStringLiteral("es")));
        EXPECT_EQ(menu.result(), QDialog::Accepted);
    }
}

} // namespace
} // namespace corvanta
