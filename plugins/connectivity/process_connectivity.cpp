#include "connectivity.h"

#include <utility>

namespace {

std::shared_ptr<Connectivity> &installed()
{
    static std::shared_ptr<Connectivity> connectivity;
    return connectivity;
}

} // namespace

void installProcessConnectivity(std::shared_ptr<Connectivity> connectivity)
{
    installed() = std::move(connectivity);
}

std::shared_ptr<Connectivity> takeProcessConnectivity()
{
    // One watcher per instance: two monitors starting and stopping the same one would cut each other off.
    if (auto connectivity = std::exchange(installed(), nullptr))
        return connectivity;
    return platformConnectivity();
}
