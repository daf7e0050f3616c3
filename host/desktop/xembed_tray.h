#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QAction;
class QSocketNotifier;
class TrayPopupMenu;
class XEmbedIconWindow;
struct xcb_connection_t;

// The older X11 system tray (the XEmbed protocol), which panels such as tint2, LXDE's and i3bar know
// instead of StatusNotifierItem: the icon is a small window of ours that the tray takes into its own, and
// its menu is a popup we draw. It watches the tray's selection (_NET_SYSTEM_TRAY_S<screen>) on an X
// connection of its own and docks again when a tray starts or restarts.
class XEmbedTray : public QObject {
    Q_OBJECT
public:
    // Null where there is no X display.
    static std::unique_ptr<XEmbedTray> open(QObject *parent = nullptr);
    ~XEmbedTray() override;

    // Whether an XEmbed tray runs on the display now.
    bool hasTray() const;

    void setIcon(const QIcon &icon);
    void setToolTip(const QString &text);
    void setMenu(const QList<QAction *> &actions);
    // Docks the icon in the tray (now if there is one, else when one starts), or takes it out.
    void setDocked(bool docked);
    bool isDocked() const { return window_ != nullptr; }
    // The icon's X window while docked (0 otherwise).
    quintptr iconWindowId() const;

signals:
    // The icon was clicked with the first button.
    void activated();
    // A tray started on the display, or the one there went away.
    void trayChanged(bool present);

private:
    XEmbedTray(xcb_connection_t *connection, int screen, QObject *parent);
    void _readEvents();
    void _watchOwner();
    void _dock();
    void _undock();
    void _showMenu();

    xcb_connection_t *connection_;
    quint32 root_ = 0;
    quint32 selection_ = 0;
    quint32 opcode_ = 0;
    quint32 manager_ = 0;
    quint32 xembedInfo_ = 0;
    quint32 owner_ = 0;
    QSocketNotifier *notifier_ = nullptr;
    bool wanted_ = false;
    QIcon icon_;
    QString toolTip_;
    QList<QPointer<QAction>> actions_;
    XEmbedIconWindow *window_ = nullptr;
    QPointer<TrayPopupMenu> menu_;
};
