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
