/*
 * Builds the script text of a page call: short JSON is pasted in as an expression, longer JSON is
 * escaped into a single-quoted string.
 */
#include "map/page_call.h"

namespace corvanta {

QString pageCall(const QString &function, const QString &json)
{
    if (json.size() <= kPageLiteralLimit)
        return function + QLatin1Char('(') + json + QLatin1Char(')');
    QString out;
    // An estimate only: 1,600,000 characters get 100,000 spare for escapes.
    out.reserve(function.size() + json.size() + json.size() / 16 + 32);
    out += function;
    out += QStringLiteral("(JSON.parse('");
    for (const QChar c : json) {
        switch (c.unicode()) {
        // Script and JSON each undo one level of escaping, so JSON's \" must travel as \\".
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\'':
            out += QStringLiteral("\\'");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case 0x2028:
            out += QStringLiteral("\\u2028");
            break;
        case 0x2029:
            out += QStringLiteral("\\u2029");
            break;
        default:
            out += c;
        }
    }
    out += QStringLiteral("'))");
    return out;
}

} // namespace corvanta
