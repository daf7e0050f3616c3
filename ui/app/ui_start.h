#pragma once

#include <QCoroTask>

class BridgeApp;

// The logic library's start-up without any view: runs the engine's start-up (bridgeMain) and makes the one
// BridgeApp, which lives until the application ends whether or not a view shows it. Needs Qt Gui, not Qt
// Qml or Qt Quick: a desktop application runs it before (and without) loading its interface.
QCoro::Task<> uiStart();
// The BridgeApp that uiStart made, or null before it finished.
BridgeApp *uiApp();
