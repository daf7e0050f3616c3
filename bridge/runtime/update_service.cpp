#include "update_service.h"

UpdateService &UpdateService::instance()
{
    static UpdateService *service = new UpdateService;
    return *service;
}

QCoro::Task<> UpdateService::installWhenIdle(std::function<bool()> isIdle)
{
    if (state == UpdateState::readyToInstall && isIdle())
        co_await install();
}

QCoro::Task<> UpdateService::install()
{
    // No update source exists yet; the gate above is what matters.
    ++installs;
    co_return;
}
