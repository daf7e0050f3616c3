#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class LogicHost;
class QAction;
class QWindow;

// The main window with the logic library's view in it: a Qt Quick window, built in the library
// quillbeam_desktop_view that the desktop application loads on the first "Show". Until then the process maps
// neither Qt Qml nor Qt Quick. Deleting it releases the window, the view and its QML engine; the logic
// library, which keeps what the view showed, runs on.
class DesktopView {
public:
    struct Context {
        LogicHost *logic = nullptr;
        // The tray menu's actions whose key shortcuts also work in the window.
        QList<QAction *> shortcutActions;
        // Whether the bridge was paired when the logic library's start-up finished.
        std::function<bool()> paired;
    };

    virtual ~DesktopView() = default;

    virtual QWindow &window() = 0;
    // Calls `onFrame` once, when the window has drawn its next frame.
    virtual void onNextFrame(std::function<void()> onFrame) = 0;
    // Called after every show, once the window is mapped.
    virtual void setOnShown(std::function<void()> onShown) = 0;
};

// What the view library exports: makes the window with its view (not shown yet).
using CreateDesktopView = DesktopView *(const DesktopView::Context &context);

// Loads the view library, found next to the desktop library, and makes a DesktopView. Null when the library
// cannot be loaded; `error` then says why.
std::unique_ptr<DesktopView> loadDesktopView(const DesktopView::Context &context, QString &error);
