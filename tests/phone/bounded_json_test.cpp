/*
 * Checks the size and nesting limits of the JSON parser with generated texts that sit exactly on a
 * bound or one past it. The helpers build the texts; the first test parses them directly with
 * small bounds, the second goes through the awaited variant with the default ones. Exceeding a
 * bound throws JsonBoundsError, whereas malformed text comes back as a discarded value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/run_task.h"
#include "phone/bounded_json.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

std::string nested(int depth, const std::string &inner = "1")
{
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// A depth of 2 gives {"a":{"a":1}}.
std::string nestedObjects(int depth)
{
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += "{\"a\":";
    out += "1";
    return out + std::string(size_t(depth), '}');
}

std::string arrayOf(qint64 count, const std::string &element)
{
    std::string out = "[";
    for (qint64 i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        out += element;
    }
    return out + "]";
}

// The keys k0, k1 and so on are distinct, so the member count does not depend on how duplicates
// are treated.
std::string objectOf(qint64 members)
{
    std::string out = "{";
    for (qint64 i = 0; i < members; ++i) {
        if (i > 0)
            out += ',';
        out += "\"k" + std::to_string(i) + "\":0";
    }
    return out + "}";
}

} // namespace

// Each bound admits its limit and refuses one more; text that is not JSON is no bounds error.
TEST(BoundedJsonTest, EachBoundAdmitsItsLimitAndRefusesOneMore)
{
    // The depth bound keeps its default of 32. The sizes are chosen so that a refused row breaks
    // one bound only: 21 elements make just 22 values, and the 101-value text has 10 outer
    // elements, well below 20.
    JsonBounds small;
    small.maxValues = 100;
    small.maxMembers = 10;
    small.maxElements = 20;
    small.maxStringBytes = 8;
    const struct {
        const char *name;
        std::string text;
        bool refused;
    } rows[] = {
        {"32 levels", nested(32), false},
        {"33 levels", nested(33), true},
        {"33 levels of objects", nestedObjects(33), true},
        {"32 levels of objects", nestedObjects(32), false},
        {"20 elements", arrayOf(20, "0"), false},
        {"21 elements", arrayOf(21, "0"), true},
        {"10 members", objectOf(10), false},
        {"11 members", objectOf(11), true},
        {"8-byte string", "[\"abcdefgh\"]", false},
        {"9-byte string", "[\"abcdefghi\"]", true},
        {"9-byte key", "{\"abcdefghi\":1}", true},
        {"100 values", arrayOf(9, arrayOf(10, "0")) /* 1 + 9 + 90 */, false},
        {"101 values", arrayOf(9, arrayOf(10, "0")).insert(1, "0,"), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        bool refused = false;
        try {
            const nlohmann::json value = parseBoundedJson(row.text, small);
            // Reached only when no bound was broken; it makes sure an admitted text really parsed.
            EXPECT_FALSE(value.is_discarded());
        } catch (const JsonBoundsError &) {
            refused = true;
        }
        EXPECT_EQ(refused, row.refused);
    }
    EXPECT_TRUE(parseBoundedJson("{\"a\":").is_discarded());
    EXPECT_TRUE(parseBoundedJson("not json").is_discarded());
}

// A body nested 200,000 deep (about 400 KB) is refused at the 33rd level, off the
// loop, and nothing of it is copied level by level.
TEST(BoundedJsonTest, DeepBodyIsRefusedOffTheLoop)
{
    EXPECT_THROW(runTask(parseBoundedJsonOffLoop(QByteArray::fromStdString(nested(200'000)))), JsonBoundsError);
    // Exactly 32 levels, the deepest nesting the default bounds admit.
    const nlohmann::json kept = runTask(parseBoundedJsonOffLoop(QByteArray::fromStdString(nested(32, "\"x\""))));
    EXPECT_TRUE(kept.is_array());
}
