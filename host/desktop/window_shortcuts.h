#pragma once

#include <QList>

class QAction;
class QWindow;

// Makes the tray menu's key shortcuts work in the main window: each action gets a shortcut of the window
// that triggers it (the actions themselves belong to no window, so their own shortcuts never fire). The
// menu keeps showing the keys.
void addWindowShortcuts(QWindow &window, const QList<QAction *> &actions);
