/*
 * Sets up the main window and turns a close request into a hide, so the window and its content
 * stay alive until their owner deletes them.
 */
#include "main_window.h"

#include "status_icon.h"

#include <QEvent>
#include <QTimer>

MainWindow::MainWindow(QWindow *parent) : QQuickWindow(parent)
{
    setTitle(QStringLiteral("QuillBeam Bridge"));
    setMinimumSize(minimumContentSize);
    resize(480, 720);
    setIcon(trayIcon(TrayStatus::idle));
    setColor(QColor(0xfa, 0xfa, 0xfa));
}

bool MainWindow::event(QEvent *event)
{
    if (event->type() == QEvent::Close) {
        // windowShouldClose: hide, and refuse the close.
        event->ignore();
        hide();
        return true;
    }
    return QQuickWindow::event(event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QQuickWindow::showEvent(event);
    // The zero timer lets the current event finish first. By then the window may be hidden or the
    // callback cleared, so both are checked again.
    if (onShown)
        QTimer::singleShot(0, this, [this] {
            if (onShown && isVisible())
                onShown();
        });
}
