/*
 * Checks the way from a path to its extension and kind name, and separately from a kind name to
 * its integer code.
 */
#include <gtest/gtest.h>

#include "volumes/media_kinds.h"

using namespace corvanta;

// Kinds come from the lower-cased text after the last dot of the whole path.
TEST(MediaKinds, KindOfPathTable)
{
    // By the whole-path rule a dot in a folder name counts too: /a.b/file gives b/file, which
    // matches no kind.
    const struct {
        const char *path;
        const char *kind;
    } rows[] = {
        {"IMG.JPG", "photo"},
        {"clip.MOV", "video"},
        {"notes.PDF", "document"},
        {"song.flac", "audio"},
        {"page.html", "other"},
        {"archive.tar.gz", "other"},
        {"RAW.CR3", "photo"},
        {"noext", "other"},
        {"/a.b/file", "other"},
        {"x.ts", "video"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(mediaKindOf(extensionOfPath(QString::fromLatin1(row.path))), QString::fromLatin1(row.kind));
    }
    EXPECT_FALSE(isMediaFile(extensionOfPath(QStringLiteral("noext"))));
    // Passed without extensionOfPath, so isMediaFile has to cope with upper case itself.
    EXPECT_TRUE(isMediaFile(QStringLiteral("HEIC")));
}

// Kind names map to the stored codes case-insensitively; none is "other".
TEST(MediaKinds, MediaTypeCodeTable)
{
    EXPECT_EQ(mediaTypeCode(QStringLiteral("Image")), 0);
    EXPECT_EQ(mediaTypeCode(QStringLiteral("photo")), 0);
    EXPECT_EQ(mediaTypeCode(QStringLiteral("VIDEO")), 1);
    EXPECT_EQ(mediaTypeCode(QStringLiteral("audio")), 2);
    EXPECT_EQ(mediaTypeCode(QStringLiteral("PDF")), 3);
    EXPECT_EQ(mediaTypeCode(QStringLiteral("document")), 3);
    // No kind and an unknown name share code 4, so the code alone cannot tell them apart.
    EXPECT_EQ(mediaTypeCode(std::nullopt), 4);
    EXPECT_EQ(mediaTypeCode(QStringLiteral("sticker")), 4);
}
