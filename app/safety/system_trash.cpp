/*
 * Passes a file to the host's Trash after ruling out paths inside a Photos library.
 */
#include "safety/system_trash.h"

#include <QRegularExpression>

#include "core/log_service.h"
#include "platform/app_channel.h"

namespace corvanta {

bool isInPhotosLibrary(const QString &path)
{
    // The closing group demands a separator or the end, so "A.photoslibrary/x.jpg" matches and
    // "A.photoslibrary.bak" does not.
    static const QRegularExpression pattern(
        QStringLiteral("\\.photoslibrary([/\\\\]|$)"), QRegularExpression::CaseInsensitiveOption);
    return pattern.match(path).hasMatch();
}

QCoro::Task<bool> moveToSystemTrash(AppChannel *channel, QString path)
{
    if (isInPhotosLibrary(path)) {
        log(QStringLiteral("[Cestino] rifiutato, file della Libreria di Foto: ") + path);
        co_return false;
    }
    co_return callChannelBool(channel, QStringLiteral("moveToTrash"), path);
}

} // namespace corvanta
