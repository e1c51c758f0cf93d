#pragma once

#include <QString>

#include "platform/app_channel.h"

namespace corvanta::host {

// Consumed by the host: present only in the Exec line of our autostart entry.
inline constexpr const char *kLoginLaunchMarker = "--corvanta-login-launch";

// The path of our XDG autostart entry ($XDG_CONFIG_HOME/autostart/corvanta.desktop).
QString autostartEntryPath();

// Exec value for the entry: the program quoted as the desktop-entry rules ask,
// then "--minimized" and the login-launch marker.
QString autostartExecLine(const QString &programPath);

// The app channel "app.corvanta/macos" on Linux.
class HostChannel final : public AppChannel {
public:
    HostChannel(bool launchedAtLogin, QString programPath);

    ChannelReply invoke(const QString &method, const QVariant &argument) override;

    bool launchedAtLogin() const { return m_launchedAtLogin; }

private:
    ChannelReply moveToTrash(const QVariant &argument);
    bool isLoginItemEnabled() const;
    ChannelReply setLoginItemEnabled(const QVariant &argument);

    const bool m_launchedAtLogin;
    const QString m_programPath;
};

} // namespace corvanta::host
