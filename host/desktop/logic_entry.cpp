#include "logic_entry.h"

#include "bridge/main.h"

#ifdef QUILLBEAM_HAVE_UI
#include "ui/app/bridge_app.h"
#include "ui/app/ui_start.h"
#endif

namespace {

bool &startedPaired()
{
    static bool paired = false;
    return paired;
}

} // namespace

QCoro::Task<> logicStart()
{
#ifdef QUILLBEAM_HAVE_UI
    co_await uiStart();
    startedPaired() = uiApp() && uiApp()->paired;
#else
    startedPaired() = co_await bridgeMain();
#endif
}

bool logicStartedPaired()
{
    return startedPaired();
}
