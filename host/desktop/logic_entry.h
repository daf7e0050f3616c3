#pragma once

#include "embedding/view/view_controller.h"

// The logic library's entry point that the view controller starts: the bridge's interface (uiMain, and
// uiBuildView for each window), or, in a build without the interface library, the engine's start-up behind
// a plain view.
ViewController::LogicEntryPoint logicEntryPoint();
