#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QAction;
class QPlatformMenu;
class QPlatformMenuItem;
class QPlatformSystemTrayIcon;

// The status item in the system tray and its menu, through Qt's platform tray: on Linux the
// StatusNotifierItem and its D-Bus menu that desktop panels show. It needs no Qt Widgets (QSystemTrayIcon
// and QMenu would load them, about 3 MB, for a menu the panel draws itself). Where the desktop has no
// StatusNotifier host at start, there is no item; the window and the applications menu remain.
class TrayItem : public QObject {
    Q_OBJECT
public:
    explicit TrayItem(QObject *parent = nullptr);
    ~TrayItem() override;

    // False where the desktop shows no status items.
    bool isAvailable() const { return icon_ != nullptr; }

    void setIcon(const QIcon &icon);
    void setToolTip(const QString &text);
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
    void _copyToEntry(const QAction &action, QPlatformMenuItem &entry);

    // Destroyed in reverse: the tray item lets go of the menu before the menu and its entries go.
    std::vector<std::unique_ptr<QPlatformMenuItem>> entries_;
    std::unique_ptr<QPlatformMenu> menu_;
    std::unique_ptr<QPlatformSystemTrayIcon> icon_;
    QIcon pendingIcon_;
    QString pendingToolTip_;
    bool shown_ = false;
};
