/*
 * Lower-cases text for C++ callers and for SQL through one function, fold(), so both sides of a
 * comparison get the same mapping. foldFunction handles pure ASCII by itself, and that shortcut
 * must keep giving what fold() would give. registerFoldFunction has to run on a connection before
 * a statement there uses fold().
 */
#include "catalogue/text_fold.h"

#include <QChar>

#include <sqlite3.h>

#include "catalogue/sql_value.h"

namespace corvanta {
namespace {

void foldFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc != 1) {
        sqlite3_result_error(context, "fold() takes one argument", -1);
        return;
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The order matters: sqlite3_value_text may convert the value to UTF-8 first, and
    // sqlite3_value_bytes then counts the bytes of that converted text.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int length = sqlite3_value_bytes(argv[0]);
    // Plain ASCII is the common case and needs no trip through UTF-16.
    bool ascii = true;
    for (int i = 0; i < length && ascii; ++i)
        ascii = (static_cast<unsigned char>(text[i]) & 0x80) == 0;
    if (ascii) {
        QByteArray lower(text, length);
        for (char &c : lower) {
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, as `lower` is destroyed on return.
        sqlite3_result_text(context, lower.constData(), int(lower.size()), SQLITE_TRANSIENT);
        return;
    }
    const QByteArray folded = fold(QString::fromUtf8(text, length)).toUtf8();
    sqlite3_result_text(context, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
}

} // namespace

QString fold(const QString &text)
{
    return text.toLower();
}

int foldUnicodeVersion()
{
    return int(QChar::currentUnicodeVersion());
}

void registerFoldFunction(sqlite3 *db)
{
    const int rc = sqlite3_create_function_v2(db, "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
        nullptr, foldFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw CatalogueError(
            QStringLiteral("registrazione di fold() fallita: ") + QString::fromUtf8(sqlite3_errmsg(db)), rc);
}

} // namespace corvanta
