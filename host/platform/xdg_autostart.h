#pragma once

#include "login_item.h"

#include <QStringList>

// An XDG autostart entry in $XDG_CONFIG_HOME/autostart that runs a command when the user's desktop session
// starts: GNOME, KDE, Xfce, Cinnamon and MATE all honour it. As the login item it starts the program with
// "--launchd-agent" (no restart after a crash); next to the systemd unit it starts that unit.
class XdgAutostart final : public LoginItem {
public:
    // An entry that starts the program at `executablePath` as the agent.
    XdgAutostart(QString configFolder, QString executablePath);
    // An entry that runs `command`, its first word the program.
    XdgAutostart(QString configFolder, QStringList command);

    // $XDG_CONFIG_HOME/autostart/com.quillbeam.quillbeamBridge.desktop
    QString entryPath() const;
    // The entry's text for a program at `executable`; empty when the path cannot be written in one.
    static QString entryText(const QString &executable);
    // The entry's text for `command`; empty when it cannot be written in one.
    static QString entryText(const QStringList &command);

    bool isEnabled() const override;
    bool registerItem(QString &error) override;
    void unregisterItem() override;
    void refreshIfStale() override;

private:
    QString configFolder_;
    QStringList command_;
};
