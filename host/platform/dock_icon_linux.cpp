// The "Dock icon" on Linux desktops: the main window's taskbar entry. Hiding it sets the EWMH states that
// keep a window out of the taskbar and the pager; the window itself and the tray item stay. On Wayland there
// is no such request, so the entry always shows there.
#include "dock_icon.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

class TaskbarEntry final : public DockIcon {
public:
    explicit TaskbarEntry(std::function<QWindow *()> window) : window_(std::move(window)) {}

    bool isVisible() const override { return visible_; }

    void setVisible(bool visible, bool activateNow) override
    {
        visible_ = visible;
        _apply();
        if (activateNow)
            activate();
    }

    void activate() override
    {
        QWindow *window = window_();
        if (!window || !window->isVisible())
            return; // nothing to bring forward; showing the window is the caller's choice
        window->raise();
        window->requestActivate();
    }

    void windowShown() override { _apply(); }

private:
    void _apply()
    {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        QWindow *mainWindow = window_();
        if (!x11 || !x11->connection() || !mainWindow || !mainWindow->handle())
            return;
        xcb_connection_t *connection = x11->connection();
        const auto window = static_cast<xcb_window_t>(mainWindow->winId());
        const xcb_atom_t wmState = internAtom(connection, "_NET_WM_STATE");
        const xcb_atom_t skipTaskbar = internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
        const xcb_atom_t skipPager = internAtom(connection, "_NET_WM_STATE_SKIP_PAGER");
        if (mainWindow->isVisible()) {
            // A mapped window asks the window manager (EWMH _NET_WM_STATE client message to the root).
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = wmState;
            event.data.data32[0] = visible_ ? 0 : 1; // _NET_WM_STATE_REMOVE or _NET_WM_STATE_ADD
            event.data.data32[1] = skipTaskbar;
            event.data.data32[2] = skipPager;
            event.data.data32[3] = 1; // a normal application
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&event));
        }
        xcb_flush(connection);
    }

    std::function<QWindow *()> window_;
    bool visible_ = true;
};

} // namespace

std::unique_ptr<DockIcon> DockIcon::forPlatform(std::function<QWindow *()> mainWindow)
{
    return std::make_unique<TaskbarEntry>(std::move(mainWindow));
}
