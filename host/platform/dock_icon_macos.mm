// The Dock icon on macOS: the application's activation policy (regular: Dock icon and menu bar; accessory:
// neither). Built only on macOS.
#include "dock_icon.h"

#import <AppKit/AppKit.h>

namespace {

class ActivationPolicy final : public DockIcon {
public:
    bool isVisible() const override { return NSApp.activationPolicy == NSApplicationActivationPolicyRegular; }

    void setVisible(bool visible, bool activateNow) override
    {
        [NSApp setActivationPolicy:visible ? NSApplicationActivationPolicyRegular
                                           : NSApplicationActivationPolicyAccessory];
        if (activateNow)
            activate();
    }

    void activate() override { [NSApp activateIgnoringOtherApps:YES]; }
};

} // namespace

std::unique_ptr<DockIcon> DockIcon::forPlatform(std::function<QWindow *()>)
{
    return std::make_unique<ActivationPolicy>();
}
