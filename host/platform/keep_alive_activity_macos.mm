// The keep-alive process activity on macOS: App Nap and automatic termination would otherwise stop a
// bridge whose window is hidden from hearing of print jobs. Built only on macOS.
#include "keep_alive_activity.h"

#import <Foundation/Foundation.h>

namespace {

// The activity's token, held for the life of the process and never ended.
CFTypeRef keepAliveActivity = nullptr;

} // namespace

bool beginKeepAliveActivity()
{
    if (keepAliveActivity)
        return true;
    id<NSObject> token = [NSProcessInfo.processInfo
        beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                          reason:@"Quillbeam bridge must keep running to receive print jobs."];
    // Retained here whether or not the file is built with ARC.
    keepAliveActivity = token ? CFBridgingRetain(token) : nullptr;
    return keepAliveActivity != nullptr;
}
