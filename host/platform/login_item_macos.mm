// The main application as a login item, for when the launch agent cannot be installed. Built only on macOS.
#include "login_item_macos.h"

#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

namespace {

class MainAppLoginItem final : public LoginItem {
public:
    bool isEnabled() const override
    {
        if (@available(macOS 13.0, *))
            return SMAppService.mainAppService.status == SMAppServiceStatusEnabled;
        return false;
    }

    bool registerItem(QString &error) override
    {
        if (@available(macOS 13.0, *)) {
            NSError *failure = nil;
            if ([SMAppService.mainAppService registerAndReturnError:&failure])
                return true;
            error = QString::fromNSString(failure.localizedDescription);
        }
        return false;
    }

    void unregisterItem() override
    {
        if (@available(macOS 13.0, *))
            [SMAppService.mainAppService unregisterAndReturnError:nil];
    }
};

} // namespace

std::shared_ptr<LoginItem> makeMainAppLoginItem()
{
    if (@available(macOS 13.0, *))
        return std::make_shared<MainAppLoginItem>();
    return nullptr;
}
