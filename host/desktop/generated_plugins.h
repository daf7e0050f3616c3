#pragma once

class ViewController;

// Registers the native plug-ins with the view controller's registry, each under its own name, in a fixed
// order. The logic library reaches deep links, connectivity, application information and preferences
// in-process (plugins/); the others have no logic-side caller and register nothing more than their name.
void RegisterGeneratedPlugins(ViewController &registry);
