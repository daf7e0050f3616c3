#include "window_shortcuts.h"

#include <QAction>
#include <QShortcut>
#include <QWindow>

void addWindowShortcuts(QWindow &window, const QList<QAction *> &actions)
{
    for (QAction *action : actions) {
        // Owned by the window, and active while it is.
        auto *shortcut = new QShortcut(action->shortcut(), &window);
        QObject::connect(shortcut, &QShortcut::activated, action, &QAction::trigger);
    }
}
