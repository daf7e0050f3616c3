#include "device_manufacturer.h"

void DeviceManufacturer::load()
{
    // Desktop hosts report no maker: nothing is queried.
    loaded_ = true;
}
