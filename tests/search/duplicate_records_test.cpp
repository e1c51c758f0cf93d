#include <gtest/gtest.h>

#include "search/duplicate_records.h"

namespace corvanta {
namespace {

// Keys join their parts with NUL, in the order the review stores them.
TEST(DuplicateRecords, DecisionKeysKeepTheirPartsApart)
{
    FolderPairGroup group;
    group.volumeName = QStringLiteral("Disk");
    group.folderA = QStringLiteral("/media/a");
    group.folderB = QStringLiteral("/media/b");
    DuplicatePair pair;
    pair.copyIdA = 7;
    pair.copyIdB = 12;

    const QString nul(QChar(0));
    EXPECT_EQ(decisionKeyOfGroup(group), QStringLiteral("Disk") + nul + "/media/a" + nul + "/media/b");
    EXPECT_EQ(decisionKeyOfPair(group, pair), decisionKeyOfGroup(group) + nul + "7" + nul + "12");
}

// A key is matched to a group part by part: no other group's key, no longer folder and
// no key of another shape passes.
TEST(DuplicateRecords, KeysMatchTheirGroupOnly)
{
    FolderPairGroup group;
    group.volumeName = QStringLiteral("Disk");
    group.folderA = QStringLiteral("/media/a");
    group.folderB = QStringLiteral("/media/b");
    DuplicatePair pair;
    pair.copyIdA = 7;
    pair.copyIdB = 12;
    const QString nul(QChar(0));
    const QString own = decisionKeyOfGroup(group);
    struct Case {
        const char *name;
        QString key;
        bool group;
        bool pair;
    };
    const Case cases[] = {
        {"its key", own, true, false},
        {"its pair's key", decisionKeyOfPair(group, pair), false, true},
        {"its key and a NUL", own + nul, false, true},
        {"folders swapped", QStringLiteral("Disk") + nul + "/media/b" + nul + "/media/a", false, false},
        {"a longer folder", QStringLiteral("Disk") + nul + "/media/a" + nul + "/media/bc", false, false},
        {"a longer folder's pair", QStringLiteral("Disk") + nul + "/media/a" + nul + "/media/bc" + nul + "7", false,
            false},
        {"a NUL moved", QStringLiteral("Disk") + nul + "/media/a/" + "media/b", false, false},
        {"another volume", QStringLiteral("Disc") + nul + "/media/a" + nul + "/media/b", false, false},
        {"cut short", own.chopped(1), false, false},
        {"empty", QString(), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isKeyOfGroup(group, c.key), c.group);
        EXPECT_EQ(isPairKeyOfGroup(group, c.key), c.pair);
    }
}

// The tag column reads as text, with a null or a missing column as the empty text.
TEST(DuplicateRecords, TagOfRowReadsTheTagColumn)
{
    struct Case {
        const char *name;
        ResultRow row;
        QString expected;
    };
    const auto columns = std::make_shared<const QStringList>(QStringList{QStringLiteral("tag")});
    const auto other = std::make_shared<const QStringList>(QStringList{QStringLiteral("name")});
    const std::vector<Case> cases = {
        {"text", ResultRow(columns, {SqlValue(QStringLiteral("mare"))}), QStringLiteral("mare")},
        {"null", ResultRow(columns, {SqlValue()}), QString()},
        {"no column", ResultRow(other, {SqlValue(QStringLiteral("x"))}), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tagOfRow(c.row), c.expected);
    }
}

} // namespace
} // namespace corvanta
