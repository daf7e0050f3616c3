#pragma once

#include "embedding/view/view_controller.h"

#include <functional>

// Made ready before the first Qt Quick window: the scene graph and the interface's style.
void prepareLogicView();
// Builds the logic library's view in an engine: the bridge's interface (uiBuildView), or, in a build without
// the interface library, a plain page that says whether the bridge is paired.
ViewController::BuildView logicViewBuilder(std::function<bool()> paired);
