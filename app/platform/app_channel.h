#pragma once

#include <QString>
#include <QVariant>

namespace corvanta {

inline constexpr const char *kAppChannelName = "app.corvanta/macos";

// One answer of the app channel: a value, an error, or "not implemented".
struct ChannelReply {
    enum class Kind {
        Success,
        Error,
        NotImplemented
    };
    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString code;
    QString message;
    QVariant details;

    static ChannelReply success(QVariant v) { return {Kind::Success, std::move(v), {}, {}, {}}; }
    static ChannelReply error(QString c, QString m) { return {Kind::Error, {}, std::move(c), std::move(m), {}}; }
    static ChannelReply notImplemented() { return {}; }
};

// The host's side of the channel: a method name and one argument in, one reply out,
// answered synchronously on the main thread. An invalid QVariant is "no argument".
class AppChannel {
public:
    virtual ~AppChannel() = default;
    virtual ChannelReply invoke(const QString &method, const QVariant &argument) = 0;
};

// App reads every channel answer as a boolean: null, a non-bool, an error, a missing
// handler or not-implemented all count as false.
bool callChannelBool(AppChannel *channel, const QString &method, const QVariant &argument = {});

} // namespace corvanta
