#include "display_reachable.h"

// A Mac's session always has its display.
bool displayReachable()
{
    return true;
}
