#pragma once

class ViewController;

// Registers the native plug-ins with the view controller's registry, each under its own name, in a fixed
// order, and publishes on each registrar the facility that serves it. The four the logic library uses are
// installed where the logic library reaches them before its entry point runs: deep links, network
// connectivity, application information, and the preferences with the secure store.
void RegisterGeneratedPlugins(ViewController &registry);
