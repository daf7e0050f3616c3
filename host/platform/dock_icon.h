#pragma once

#include <functional>
#include <memory>

class QWindow;

// The application's presence in the Dock (macOS: the activation policy, regular or accessory) or in the
// taskbar (Linux: the main window's taskbar entry). The tray item stays either way.
class DockIcon {
public:
    virtual ~DockIcon() = default;

    // True when the icon is shown (on macOS: the activation policy is regular).
    virtual bool isVisible() const = 0;
    // Shows or hides the icon; `activate` also brings the application to the front.
    virtual void setVisible(bool visible, bool activate) = 0;
    // Brings the application to the front, ignoring other applications.
    virtual void activate() = 0;
    // Applies the current state to the main window again after it was shown.
    virtual void windowShown() {}

    // The platform's Dock icon for an application whose main window `mainWindow` gives, when there is one:
    // the window is built when first shown and released a while after it is closed.
    static std::unique_ptr<DockIcon> forPlatform(std::function<QWindow *()> mainWindow);
};
