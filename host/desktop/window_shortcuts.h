#pragma once

#include <QList>

class QAction;
class QQmlEngine;
class QQuickWindow;

// Makes the tray menu's key shortcuts work in the main window. Qt fires a menu action's shortcut only
// while a widget window is active, and the main window is a Qt Quick window, so each action gets a
// Shortcut of its own in the window's scene that triggers the same action. The menu keeps showing them.
void addWindowShortcuts(QQmlEngine &engine, QQuickWindow &window, const QList<QAction *> &actions);
