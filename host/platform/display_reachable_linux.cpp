/*
 * Tries the cheapest evidence first: a Qt platform that needs no display, then a Wayland socket
 * file, and last a real X connection.
 */
#include "display_reachable.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <xcb/xcb.h>

bool displayReachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal") || platform.startsWith("vnc"))
        return true;
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (!wayland.isEmpty()) {
        const QString socket =
            QDir::isAbsolutePath(wayland) ? wayland : QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(wayland);
        if (QFileInfo::exists(socket))
            return true;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    // xcb_connect does not return null on failure but a connection object in an error state, which
    // must still be disconnected to free it.
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}
