#pragma once

#include "bridge/models/service_health.h"

#include <QList>

class UpdateService;

// The health row for the update service's state: none while unknown or up to date.
QList<ServiceHealth> _updateHealth(const UpdateService &updates);
