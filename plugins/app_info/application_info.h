#pragma once

#include <QString>

// What the application says about itself: the platform the business server is told at pairing, the
// version and the bundle identifier.
struct ApplicationInfo {
    QString platform;
    QString version;
    QString bundleIdentifier;

    // This process's: platformName(), the application's version, and its identifier.
    static ApplicationInfo current();
};
