#pragma once

#include <QString>

// The fall-back when the Keep Running agent cannot be installed: the application registered to start when
// the user logs in (a login item on macOS 13 and later, an XDG autostart entry on Linux).
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // True when the application is registered and will start at login.
    virtual bool isEnabled() const = 0;
    // Registers the application; on failure returns false with the reason in `error`.
    virtual bool registerItem(QString &error) = 0;
    // Unregisters it; failures are ignored.
    virtual void unregisterItem() = 0;
    // At launch: re-registers an item that starts another program than this one.
    virtual void refreshIfStale() {}
};
