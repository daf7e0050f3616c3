#pragma once

#include <QString>

// The device maker's name, read once per process. The desktop host has none, so it stays empty there.
class DeviceManufacturer {
public:
    static void load();
    static QString value() { return value_; }
    static bool loaded() { return loaded_; }

private:
    static inline QString value_;
    static inline bool loaded_ = false;
};
