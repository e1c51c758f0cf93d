/*
 * Calls the app channel and lets only a real boolean through, so the number 1 or the text "true"
 * counts as false.
 */
#include "platform/app_channel.h"

namespace corvanta {

bool callChannelBool(AppChannel *channel, const QString &method, const QVariant &argument)
{
    if (!channel)
        return false;
    const ChannelReply reply = channel->invoke(method, argument);
    if (reply.kind != ChannelReply::Kind::Success)
        return false;
    return reply.value.typeId() == QMetaType::Bool && reply.value.toBool();
}

} // namespace corvanta
