#pragma once

#include "ui/app/ui_start.h"

#include <QCoroTask>

class BridgeApp;
class QQmlEngine;
class QQuickItem;

// The interface's style (useBridgeStyle), then uiStart.
QCoro::Task<> uiMain();
// Builds a view of uiApp() in `engine`, showing the pages and questions the app holds now; returns the root
// item. Fails with std::runtime_error, saying what could not be loaded, when the interface cannot be built.
QQuickItem *uiBuildView(QQmlEngine &engine);

// The Material style with light and dark from the system, unless a style was chosen already. Must run before
// the first control is loaded.
void useBridgeStyle();

// The view of `app` in `engine` (the QuillBeam.Ui module), or null when it cannot be built (then `error`, when
// given, says why). The caller owns the item; `app` must outlive it.
QQuickItem *createBridgeAppView(QQmlEngine &engine, BridgeApp *app, QString *error = nullptr);
