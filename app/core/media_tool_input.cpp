/*
 * Builds the arguments that name one input file; the whitelists stand before -i because ffmpeg
 * applies options to the input after them.
 */
#include "core/media_tool_input.h"

namespace corvanta {

QStringList mediaToolInput(const QString &path, const QString &formats)
{
    return {QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-format_whitelist"), formats,
        QStringLiteral("-i"), QStringLiteral("file:") + path};
}

} // namespace corvanta
