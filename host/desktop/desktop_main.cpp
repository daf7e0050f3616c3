// The desktop application's main routine, in a library that quillbeam_bridge loads only when it starts as
// the desktop application, so its headless commands never map Qt Gui.
#include "app_delegate.h"

#include "platform/display_reachable.h"
#include "platform/exit_status.h"
#include "platform/system_log.h"

#include <QGuiApplication>

extern "C" Q_DECL_EXPORT int quillbeam_desktop_main(int argc, char **argv)
{
    // Started by the user manager after the session ended (its display gone): a status that the Keep
    // Running unit does not restart on.
    if (!displayReachable()) {
        systemLog(QStringLiteral("QuillBeam Bridge did not start: there is no display to show it on."));
        return exitStatusNoDisplay;
    }
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("quillbeam_bridge"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("QuillBeam Bridge"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quillbeam.quillbeamBridge"));
    // Closing the last window never quits: the bridge goes on printing from the tray.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    AppDelegate::LaunchOptions options;
    for (const QString &argument : QGuiApplication::arguments().mid(1)) {
        if (argument == QStringLiteral("--launchd-agent"))
            options.runningAsAgent = true;
        else if (argument.startsWith(QStringLiteral("quillbeam:"), Qt::CaseInsensitive))
            options.links << argument;
    }

    AppDelegate delegate(options);
    if (!delegate.applicationDidFinishLaunching())
        return 0; // a running copy took over this launch
    return QGuiApplication::exec();
}
