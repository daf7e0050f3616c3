/*
 * Maps the update service's state to at most one ready-made health row, reading the service
 * without changing it; only a version still waiting to be fetched is raised to a warning.
 */
#include "app_health.h"

#include "bridge/runtime/update_service.h"

QList<ServiceHealth> _updateHealth(const UpdateService &updates)
{
    switch (updates.state) {
    case UpdateState::unknown:
    case UpdateState::upToDate:
        return {};
    case UpdateState::available:
        // A version that was never recorded becomes empty text here instead of raising an
        // exception.
        return {{QStringLiteral("Update"), HealthLevel::warning,
                 QStringLiteral("Version ") + updates.availableVersion.value_or(QString()) +
                     QStringLiteral(" is available.")}};
    case UpdateState::downloading:
        return {{QStringLiteral("Update"), HealthLevel::good,
                 QStringLiteral("Downloading in the background. Printing is unaffected.")}};
    case UpdateState::readyToInstall:
        return {{QStringLiteral("Update"), HealthLevel::good,
                 QStringLiteral("Downloaded. It will install by itself once printing is idle.")}};
    }
    // Reached only when the state holds none of the values above.
    return {};
}
