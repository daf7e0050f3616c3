#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QAction;
class TrayItemPlatform;

// The application's status item and its menu. On Linux (tray_item_linux.cpp) it is a StatusNotifierItem
// with a D-Bus menu that the panel draws, registered with every StatusNotifier watcher that appears on the
// session bus, and, while no watcher is on the bus, an icon window in an X11 tray of the older kind
// (XEmbed). On macOS (tray_item_macos.mm) it is an item in the menu bar. Neither needs Qt Widgets or Qt's
// platform internals.
class TrayItem : public QObject {
    Q_OBJECT
public:
    explicit TrayItem(QObject *parent = nullptr);
    ~TrayItem() override;

    // False where the item has nowhere to go but an X11 tray (no session bus).
    bool isAvailable() const;

    // The status at a glance, where the tray shows no title (Linux).
    void setIcon(const QIcon &icon);
    // The status in words ("🖨 Bridge: Idle"): the tooltip, and on macOS the item's title in the menu bar.
    void setStatusText(const QString &text);
    // The menu, top to bottom; a null action is a separator. Each entry follows its action's text, check
    // mark, enabled state and shortcut, and choosing it triggers the action.
    void setMenu(const QList<QAction *> &actions);
    void show();
    // Takes the item off the tray (it can be shown again).
    void hide();

signals:
    // The item itself was clicked or double-clicked (not its menu).
    void activated();

private:
    std::unique_ptr<TrayItemPlatform> platform_;
};
