#pragma once

#include "login_item.h"

#include <memory>

// The application itself as a login item (ServiceManagement's main-application service, macOS 13 and
// later); null on older systems and off macOS. Implemented in login_item_macos.mm, built only on macOS.
std::shared_ptr<LoginItem> makeMainAppLoginItem();
