#include "window_shortcuts.h"

#include "platform/system_log.h"

#include <QAction>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

void addWindowShortcuts(QQmlEngine &engine, QQuickWindow &window, const QList<QAction *> &actions)
{
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\nShortcut { context: Qt.WindowShortcut }\n"),
                      QUrl(QStringLiteral("qrc:/quillbeam/desktop/WindowShortcut.qml")));
    for (QAction *action : actions) {
        const QString sequence = action->shortcut().toString(QKeySequence::PortableText);
        QObject *shortcut = component.createWithInitialProperties({{QStringLiteral("sequence"), sequence}});
        if (!shortcut) {
            systemLog(
                QStringLiteral("Shortcuts: %1 does not work in the window: %2").arg(sequence, component.errorString()));
            continue;
        }
        // A Shortcut belongs to the window it finds among its parents.
        shortcut->setParent(&window);
        QObject::connect(shortcut, SIGNAL(activated()), action, SLOT(trigger()));
    }
}
