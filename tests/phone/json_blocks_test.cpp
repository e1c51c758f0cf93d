#include <gtest/gtest.h>

#include "phone/json_blocks.h"

using namespace corvanta;

namespace {

QByteArray joined(const QList<SharedBytes> &blocks)
{
    QByteArray out;
    for (const SharedBytes &block : blocks)
        out += block.bytes;
    return out;
}

} // namespace

// Text written in pieces of any length comes back whole and in order, in blocks no
// larger than their capacity, none empty, each alive while its owner is held.
TEST(JsonBlocks, PiecesAcrossBlockEdges)
{
    const struct {
        const char *name;
        qsizetype capacity;
        QList<QByteArray> pieces;
        int blocks;
    } cases[] = {
        {"nothing", 4, {}, 0},
        {"one block exactly", 4, {"ab", "cd"}, 1},
        {"one byte over", 4, {"abcd", "e"}, 2},
        {"a piece over three blocks", 4, {"a", "bcdefghijk", "l"}, 3},
        {"single characters", 3, {"a", "b", "c", "d", "e", "f", "g"}, 3},
        {"a page of pieces", 4096, {QByteArray(4095, 'x'), "yz", QByteArray(5000, 'w')}, 3},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        JsonBlocks text(row.capacity);
        QByteArray expected;
        for (const QByteArray &piece : row.pieces) {
            if (piece.size() == 1)
                text.push_back(piece.at(0));
            else
                text += std::string_view(piece.constData(), size_t(piece.size()));
            expected += piece;
            EXPECT_EQ(text.size(), expected.size());
        }
        const QList<SharedBytes> blocks = text.take();
        EXPECT_EQ(blocks.size(), row.blocks);
        for (const SharedBytes &block : blocks) {
            EXPECT_GT(block.bytes.size(), 0);
            EXPECT_LE(block.bytes.size(), row.capacity);
            EXPECT_TRUE(block.owner);
        }
        EXPECT_EQ(joined(blocks), expected);
        EXPECT_EQ(text.size(), 0);
    }
}

// The writer starts over once its blocks are taken, and the taken blocks stay as
// they were.
TEST(JsonBlocks, TakenBlocksOutliveTheWriter)
{
    QList<SharedBytes> first;
    {
        JsonBlocks text(8);
        text += "{\"files\":[";
        first = text.take();
        text += "]}";
        EXPECT_EQ(joined(text.take()), "]}");
    }
    EXPECT_EQ(joined(first), "{\"files\":[");
}
