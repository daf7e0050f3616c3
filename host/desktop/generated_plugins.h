#pragma once

#include <functional>

class LogicHost;
class QWindow;

// Registers the native plug-ins with the logic host's registry, each under its own name, in a fixed
// order, and publishes on each registrar the facility that serves it. The four the logic library uses are
// installed where the logic library reaches them before its entry point runs: deep links, network
// connectivity, application information, and the preferences with the secure store.
// `currentWindow` gives the window that shows the logic library's view while there is one.
void RegisterGeneratedPlugins(LogicHost &registry, std::function<QWindow *()> currentWindow);
