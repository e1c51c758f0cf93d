/*
 * Runs two path functions over tables of literal paths, without creating any files. One returns
 * the name of the folder around the last piece, the other tells whether a camera folder is
 * followed by a four-digit one. They differ on backslashes, which separate pieces only for the
 * second.
 */
#include <QString>

#include <gtest/gtest.h>

#include "core/folder_names.h"

using namespace corvanta;

namespace {

struct NameRow {
    // Labels the row in failure output through SCOPED_TRACE; it is not an input.
    const char *name;
    QString path;
    QString expected;
};

struct DateRow {
    const char *name;
    QString path;
    bool expected;
};

} // namespace

// Only "/" separates and empty pieces do not count; the folder is the piece before the last.
TEST(FolderNames, ParentFolderNameTable)
{
    // "/a//b/" has just the pieces "a" and "b", so the answer is "a"; the closing slash does not
    // turn "b" into the folder. The backslash path is one single piece and so has no parent.
    const NameRow rows[] = {
        {"mounted disk", QStringLiteral("/media/u/D/2023/IMG_0001.jpg"), QStringLiteral("2023")},
        {"relative", QStringLiteral("Photos/Trip/a.jpg"), QStringLiteral("Trip")},
        {"bare name", QStringLiteral("a.jpg"), QString()},
        {"one leading slash", QStringLiteral("/a.jpg"), QString()},
        {"empty", QString(), QString()},
        {"doubled and trailing slashes", QStringLiteral("/a//b/"), QStringLiteral("a")},
        {"backslashes only", QStringLiteral("C:\\Foto\\a.jpg"), QString()},
        {"case and blanks kept", QStringLiteral("x/ Trip /a.jpg"), QStringLiteral(" Trip ")},
    };
    for (const NameRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parentFolderName(row.path), row.expected);
    }
}

// "camera" in any case followed by exactly four ASCII digits, anywhere before the last piece.
TEST(FolderNames, DateFolderPathTable)
{
    // The piece after the camera folder must be four digits as a whole, so "2023a" fails. The
    // Arabic-Indic and fullwidth rows hold characters that Unicode also classes as digits, so a
    // check with QChar::isDigit would wrongly accept them.
    const DateRow rows[] = {
        {"camera year", QStringLiteral("/media/u/D/DCIM/Camera/2023/x.jpg"), true},
        {"upper case", QStringLiteral("/media/u/D/CAMERA/2023/x.jpg"), true},
        {"backslashes", QStringLiteral("D:\\DCIM\\Camera\\2023\\a.jpg"), true},
        {"two digits", QStringLiteral("Camera/23/IMG_1.jpg"), false},
        {"digits and a letter", QStringLiteral("Camera/2023a/IMG_1.jpg"), false},
        {"camera last", QStringLiteral("x/camera"), false},
        {"arabic-indic digits", QStringLiteral("Camera/\u0662\u0660\u0662\u0663/a.jpg"), false},
        {"fullwidth digits", QStringLiteral("Camera/\uFF12\uFF10\uFF12\uFF13/a.jpg"), false},
        {"no camera", QStringLiteral("/Photos/2023/a.jpg"), false},
    };
    for (const DateRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isDateFolderPath(row.path), row.expected);
    }
}
