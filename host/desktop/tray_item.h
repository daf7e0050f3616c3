#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

class DBusMenu;
class QAction;
class StatusNotifierItem;

// The status item in the system tray and its menu. On Linux it is a StatusNotifierItem with a D-Bus menu
// that the panel draws, registered with every StatusNotifier watcher that appears on the session bus. It
// needs no Qt Widgets and no Qt platform internals.
class TrayItem : public QObject {
    Q_OBJECT
public:
    explicit TrayItem(QObject *parent = nullptr);
    ~TrayItem() override;

    // False where there is no session bus to put the item on.
    bool isAvailable() const;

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
    DBusMenu *menu_ = nullptr;
    StatusNotifierItem *item_ = nullptr;
    QIcon icon_;
    QString toolTip_;
    bool shown_ = false;
};
