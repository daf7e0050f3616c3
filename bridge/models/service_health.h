#pragma once

#include <QString>

// How good a health row is; `neutral` is for rows that are neither good nor bad.
enum class HealthLevel { good, warning, down, neutral };

// One row of the health report: a short title, its level and a sentence or two for the shop owner.
struct ServiceHealth {
    QString title;
    HealthLevel level;
    QString detail;

    friend bool operator==(const ServiceHealth &, const ServiceHealth &) = default;
};
