#pragma once

#include <QString>

// The operating system this build runs on, as the business server names it: "macos" or "linux".
QString platformName();
