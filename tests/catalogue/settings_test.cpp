/*
 * Checks how settings are written, read and deleted in the catalogue database, through the
 * fixture's settings object and its db handle. The typed readers are checked against text stored
 * by the plain setter, and the typed setters against text returned by the plain getter, so both
 * directions pin the stored form. awaitTask drives the coroutines from the test bodies, and one
 * test starts many of them before it waits for the first. The transaction test passes the
 * transaction's handle where the others pass the database.
 */
#include "catalogue/settings_store.h"
#include "kit/catalogue_fixture.h"

using namespace corvanta;
using corvanta::testing::awaitTask;
using corvanta::testing::CatalogueTest;

// Integer settings: decimal text with optional sign and surrounding blanks; anything
// else reads as absent.
TEST_F(CatalogueTest, IntSettingForms)
{
    const struct {
        std::optional<QString> stored;
        std::optional<qint64> read;
    } cases[] = {
        {QStringLiteral("12"), 12},
        {QStringLiteral("-3"), -3},
        {QStringLiteral(" 7 "), 7},
        {QStringLiteral("7d"), std::nullopt},
        {QString(""), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        // All rows share the key "k", so an absent case must delete what the row before it left,
        // or the reader would see that old text instead of a missing row.
        if (c.stored)
            awaitTask(settings->setLocalSetting(*db, QStringLiteral("k"), *c.stored));
        else
            awaitTask(settings->deleteLocalSetting(*db, QStringLiteral("k")));
        EXPECT_EQ(awaitTask(settings->getLocalIntSetting(*db, QStringLiteral("k"))), c.read)
            << c.stored.value_or(QStringLiteral("<absent>")).toStdString();
    }
    awaitTask(settings->setLocalSetting(*db, QStringLiteral("k"), QString("")));
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, QStringLiteral("k"))), QString(""));
    // The integer setter stores plain decimal text, a form the integer reader accepts.
    awaitTask(settings->setLocalIntSetting(*db, QStringLiteral("k"), -42));
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, QStringLiteral("k"))), QStringLiteral("-42"));
}

// Flags: exactly "1" or "true" is set; any other stored text is false; absent is none.
TEST_F(CatalogueTest, FlagForms)
{
    // Must run before the loop, which leaves a row under "f": a missing row gives none, while a
    // stored "0" gives false.
    EXPECT_EQ(awaitTask(settings->getLocalFlag(*db, QStringLiteral("f"))), std::nullopt);
    const struct {
        const char *stored;
        // Blanks are not trimmed here, unlike in the integer reader: "1 " is false although " 7 "
        // reads as 7.
        bool flag;
    } cases[] = {{"1", true}, {"true", true}, {"0", false}, {"TRUE", false}, {"yes", false}, {"1 ", false}};
    for (const auto &c : cases) {
        awaitTask(settings->setLocalSetting(*db, QStringLiteral("f"), QString::fromLatin1(c.stored)));
        EXPECT_EQ(awaitTask(settings->getLocalFlag(*db, QStringLiteral("f"))), c.flag) << c.stored;
    }
    awaitTask(settings->setLocalBoolSetting(*db, QStringLiteral("f"), true));
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, QStringLiteral("f"))), QStringLiteral("1"));
}

// Local deletes leave a phone's row of the same key; the two are separate rows.
TEST_F(CatalogueTest, PhoneRowsAreSeparateFromLocalOnes)
{
    // The phone's row is written first, so both the local write and the local delete get the
    // chance to hit it by mistake.
    awaitTask(settingsSet(*db, settingsKey::deviceName, QStringLiteral("Anna's phone"), QStringLiteral("phone-1")));
    awaitTask(settings->setLocalSetting(*db, settingsKey::deviceName, QStringLiteral("mine")));
    awaitTask(settings->deleteLocalSetting(*db, settingsKey::deviceName));
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::deviceName)), std::nullopt);
    EXPECT_EQ(awaitTask(settingsGet(*db, settingsKey::deviceName, QStringLiteral("phone-1"))),
        QStringLiteral("Anna's phone"));
}

// Concurrent read-modify-writes of one JSON key keep every change; a value that does
// not parse counts as the empty list.
TEST_F(CatalogueTest, JsonSettingUpdatesDoNotInterleave)
{
    awaitTask(settings->setLocalSetting(*db, settingsKey::fileIssues, QStringLiteral("{broken")));
    std::vector<QCoro::Task<nlohmann::ordered_json>> tasks;
    // QCoro tasks start when they are created, so all 20 updates are under way before the first is
    // awaited. The callback copies i because it may run after the loop has moved on.
    for (int i = 0; i < 20; ++i)
        tasks.push_back(settings->updateLocalJsonSetting(*db, settingsKey::fileIssues, nlohmann::ordered_json::array(),
            [i](nlohmann::ordered_json &list) { list.push_back(i); }));
    for (auto &t : tasks)
        awaitTask(std::move(t));
    const auto stored = awaitTask(settings->getLocalSetting(*db, settingsKey::fileIssues));
    const auto list = nlohmann::ordered_json::parse(stored->toStdString());
    // A lost update would leave fewer than 20 entries; their order is not checked.
    EXPECT_EQ(list.size(), 20u);
}

// Inside a transaction the settings take the handle and roll back with it.
TEST_F(CatalogueTest, SettingsFollowTheTransaction)
{
    EXPECT_THROW(awaitTask(runInTransaction(*db,
                     [this](TransactionHandle &tx) -> QCoro::Task<> {
                         co_await settings->setLocalSetting(tx, QStringLiteral("k"), QStringLiteral("v"));
                         const std::optional<QString> inside
                             = co_await settings->getLocalSetting(tx, QStringLiteral("k"));
                         // ASSERT_EQ would not compile here, since it contains a plain return,
                         // which a coroutine may not have.
                         EXPECT_EQ(inside, QStringLiteral("v"));
                         // The exception leaving the callback is what undoes the write, and it
                         // still reaches the caller as the same type.
                         throw std::runtime_error("undo");
                     })),
        std::runtime_error);
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, QStringLiteral("k"))), std::nullopt);
}
