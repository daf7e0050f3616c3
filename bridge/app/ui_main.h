#pragma once

#include <QCoroTask>

class BridgeApp;
class QQmlEngine;
class QQuickItem;

// The logic library's start-up without any view: runs the engine's start-up (bridgeMain) and makes the one
// BridgeApp, which lives until the application ends whether or not a view shows it.
QCoro::Task<> uiMain();
// The BridgeApp that uiMain made, or null before it finished.
BridgeApp *uiApp();
// Builds a view of uiApp() in `engine`, showing the pages and questions the app holds now; returns the root
// item. Fails with std::runtime_error, saying what could not be loaded, when the interface cannot be built.
QQuickItem *uiBuildView(QQmlEngine &engine);

// The Material style with light and dark from the system, unless a style was chosen already. Must run before
// the first control is loaded.
void useBridgeStyle();

// The view of `app` in `engine` (the QuillBeam.Ui module), or null when it cannot be built (then `error`, when
// given, says why). The caller owns the item; `app` must outlive it.
QQuickItem *createBridgeAppView(QQmlEngine &engine, BridgeApp *app, QString *error = nullptr);
