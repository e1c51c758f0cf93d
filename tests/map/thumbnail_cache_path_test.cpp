#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "map/thumbnail_cache_path.h"
#include "shell/shell_fakes.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class ThumbnailPathTest : public ControllerTest {};

} // namespace

// The cache path of a fingerprint, its sub-folder made once; ids that would leave the
// cache folder are refused.
TEST_F(ThumbnailPathTest, PathRuleAndRefusals)
{
    MapPart &map = make().map();
    const QString cache = home.supportFolder() + QStringLiteral("/thumbnails");
    const struct {
        const char *id;
        const char *path; // below the cache; none: refused
    } cases[] = {
        {"ab12cd", "/ab/ab12cd.jpg"},
        {"a", "/xx/a.jpg"},
        {"", nullptr},
        {"../etc", nullptr},
        {"ab/cd", nullptr},
        {"ab\\cd", nullptr},
        {".hidden", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        if (!c.path) {
            EXPECT_ANY_THROW(runTask(thumbnailPathFor(map, QString::fromLatin1(c.id))));
            continue;
        }
        const QString path = runTask(thumbnailPathFor(map, QString::fromLatin1(c.id)));
        EXPECT_EQ(path, cache + QString::fromLatin1(c.path));
        EXPECT_TRUE(QFileInfo(path).dir().exists());
    }
    // A sub-folder already made sure of is not looked at again in this run.
    QDir(cache + QStringLiteral("/ab")).removeRecursively();
    runTask(thumbnailPathFor(map, QStringLiteral("ab99")));
    EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/ab")));
}
