#pragma once

#include "login_item.h"

// The login item on Linux desktops: an XDG autostart entry in $XDG_CONFIG_HOME/autostart that starts the
// program with "--launchd-agent" when the user's desktop session starts. No restart after a crash.
class XdgAutostart final : public LoginItem {
public:
    XdgAutostart(QString configFolder, QString executablePath);

    // $XDG_CONFIG_HOME/autostart/com.quillbeam.quillbeamBridge.desktop
    QString entryPath() const;
    // The entry's text for a program at `executable`; empty when the path cannot be written in one.
    static QString entryText(const QString &executable);

    bool isEnabled() const override;
    bool registerItem(QString &error) override;
    void unregisterItem() override;
    void refreshIfStale() override;

private:
    QString configFolder_;
    QString executablePath_;
};
