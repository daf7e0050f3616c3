/*
 * Puts an icon window into an X11 system tray and follows that tray as it comes and goes. A
 * private X connection watches the owner of the tray selection; its events arrive through a socket
 * notifier in _readEvents, which docks or undocks as the owner changes. The wish set by setDocked
 * outlasts each tray, and icon, title and actions are kept here because the window is made anew at
 * each docking. Qt draws the window and delivers its clicks, while the docking request goes out on
 * the private connection.
 */
#include "xembed_tray.h"

#include "tray_popup_menu.h"

#include "platform/system_log.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QRasterWindow>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>

namespace {

constexpr quint32 systemTrayRequestDock = 0;
constexpr quint32 xembedVersion = 0;
constexpr quint32 xembedMapped = 1;
constexpr int iconSize = 22; // what XEmbed trays commonly give an icon; they scale the window to fit

// Waits for the server's answer. The 0 passed as only_if_exists makes the server create an unknown
// name, so the atom is valid even before a tray has used it; a failed request gives 0.
quint32 internAtom(xcb_connection_t *connection, const QByteArray &name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
    const quint32 atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

} // namespace

// The icon: a small window the tray reparents into itself.
class XEmbedIconWindow : public QRasterWindow {
public:
    XEmbedIconWindow()
    {
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        setTitle(QGuiApplication::applicationDisplayName());
        resize(iconSize, iconSize);
    }
    void setIcon(const QIcon &icon)
    {
        icon_ = icon;
        update();
    }
    // Empty until _dock sets them, hence the tests before each call.
    std::function<void()> onClick;
    std::function<void()> onMenu;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), QGuiApplication::palette().color(QPalette::Window));
        // The largest centred square: a 30 by 22 window gives side 22 at x 4, y 0.
        const int side = std::min(width(), height());
        icon_.paint(&painter, QRect((width() - side) / 2, (height() - side) / 2, side, side));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onClick)
            onClick();
        else if (event->button() == Qt::RightButton && onMenu)
            onMenu();
    }

private:
    QIcon icon_;
};

std::unique_ptr<XEmbedTray> XEmbedTray::open(QObject *parent)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screen);
    // xcb_connect returns an object even when it fails, and that one has to be disconnected too.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<XEmbedTray>(new XEmbedTray(connection, screen, parent));
}

XEmbedTray::XEmbedTray(xcb_connection_t *connection, int screen, QObject *parent)
    : QObject(parent), connection_(connection)
{
    // Steps to the root window of the screen that xcb_connect chose: for screen 1 the iterator
    // advances once.
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && screens.rem; ++i)
        xcb_screen_next(&screens);
    root_ = screens.data->root;
    // Each screen has a tray selection of its own, such as _NET_SYSTEM_TRAY_S0 for screen 0.
    selection_ = internAtom(connection_, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
    opcode_ = internAtom(connection_, "_NET_SYSTEM_TRAY_OPCODE");
    manager_ = internAtom(connection_, "MANAGER");
    xembedInfo_ = internAtom(connection_, "_XEMBED_INFO");
    // A tray that starts announces itself with a MANAGER message to the root window's structure listeners.
    const quint32 rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &rootEvents);
    // Asked only after the root window is being listened to, so a tray starting in between is
    // still noticed through its MANAGER message.
    _watchOwner();
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &XEmbedTray::_readEvents);
    xcb_flush(connection_);
}

XEmbedTray::~XEmbedTray()
{
    _undock();
    // Goes before the connection, whose file descriptor it watches.
    delete notifier_;
    xcb_disconnect(connection_);
}

bool XEmbedTray::hasTray() const
{
    return owner_ != 0;
}

// Reads the selection's owner afresh, with 0 for no tray, and replaces whatever owner_ held;
// callers that need the old value must save it first.
void XEmbedTray::_watchOwner()
{
    xcb_get_selection_owner_reply_t *reply =
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    owner_ = reply ? reply->owner : 0;
    std::free(reply);
    if (owner_) {
        // Its destruction tells that the tray went away.
        const quint32 events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, owner_, XCB_CW_EVENT_MASK, &events);
    }
    xcb_flush(connection_);
}

void XEmbedTray::_readEvents()
{
    // Empties the queue, since one wake-up of the notifier can stand for several events.
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
        // The top bit marks events sent by another client, as MANAGER messages are; without the
        // mask they would not match their type.
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            // Other selections are announced by MANAGER messages too; the second data word names
            // which one.
            if (message->type == manager_ && message->data.data32[1] == selection_) {
                const bool had = owner_ != 0;
                _undock(); // the old window belongs to a tray that is gone
                _watchOwner();
                if (wanted_)
                    _dock();
                if (!had)
                    emit trayChanged(true);
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            const auto *destroyed = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
            // Compared with the current owner, so the late end of a replaced tray does not undock
            // the icon from its successor.
            if (owner_ && destroyed->window == owner_) {
                _undock();
                // Another tray may hold the selection already; the icon then moves there and the
                // signal says true.
                _watchOwner();
                if (wanted_ && owner_)
                    _dock();
                emit trayChanged(owner_ != 0);
            }
        }
        std::free(event);
    }
    // A broken connection can leave its descriptor readable for good, which would wake the
    // notifier endlessly.
    if (xcb_connection_has_error(connection_))
        notifier_->setEnabled(false);
}

void XEmbedTray::setIcon(const QIcon &icon)
{
    icon_ = icon;
    if (window_)
        window_->setIcon(icon);
}

void XEmbedTray::setToolTip(const QString &text)
{
    // XEmbed trays show no tooltip of a client's own; the window's title names the status for tools.
    toolTip_ = text;
    if (window_)
        window_->setTitle(text);
}

void XEmbedTray::setMenu(const QList<QAction *> &actions)
{
    // A popup already open keeps the list it was made with; the new one shows at the next opening.
    actions_.clear();
    for (QAction *action : actions)
        actions_ << action;
}

void XEmbedTray::setDocked(bool docked)
{
    // Remembered even with no tray running, so that _readEvents can dock once one appears.
    wanted_ = docked;
    if (docked && !window_ && owner_)
        _dock();
    else if (!docked)
        _undock();
}

quintptr XEmbedTray::iconWindowId() const
{
    return window_ ? window_->winId() : 0;
}

// Overwrites window_, so callers first make sure that none is left.
void XEmbedTray::_dock()
{
    window_ = new XEmbedIconWindow;
    window_->setIcon(icon_);
    // With no text yet, the title stays the application's display name from the constructor.
    if (!toolTip_.isEmpty())
        window_->setTitle(toolTip_);
    window_->onClick = [this] {
        hostTrace(QStringLiteral("tray icon clicked"));
        emit activated();
    };
    window_->onMenu = [this] { _showMenu(); };
    // Made, not shown: mapped now it would appear on the root window until the tray takes it in.
    const auto id = quint32(window_->winId());
    // The tray maps the window itself once it has taken it in (XEMBED_MAPPED).
    const quint32 info[] = {xembedVersion, xembedMapped};
    // Sent ahead of the request on the same connection, so the server has stored it before the
    // tray hears of the window.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id, xembedInfo_, xembedInfo_, 32, 2, info);
    xcb_client_message_event_t request = {};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = owner_;
    request.type = opcode_;
    request.data.data32[0] = XCB_CURRENT_TIME;
    request.data.data32[1] = systemTrayRequestDock;
    request.data.data32[2] = id;
    // An empty event mask delivers the message to the client that created the owner window, which
    // is the tray.
    xcb_send_event(connection_, 0, owner_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&request));
    xcb_flush(connection_);
    hostTrace(QStringLiteral("tray icon window 0x%1 docked in the XEmbed tray").arg(id, 0, 16));
}

void XEmbedTray::_undock()
{
    // Deleted later, so that a menu in the middle of handling an event can finish it.
    if (menu_)
        menu_->deleteLater();
    delete window_;
    window_ = nullptr;
}

void XEmbedTray::_showMenu()
{
    if (menu_)
        return;
    menu_ = new TrayPopupMenu(actions_);
    menu_->popup(QCursor::pos());
    hostTrace(QStringLiteral("tray menu shown"));
}
