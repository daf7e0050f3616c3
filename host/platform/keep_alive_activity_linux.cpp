// Linux neither naps nor ends an idle desktop program: there is no activity to hold.
#include "keep_alive_activity.h"

bool beginKeepAliveActivity()
{
    return true;
}
