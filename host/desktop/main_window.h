#pragma once

#include <QQuickWindow>

#include <functional>

// The window that holds the logic library's view. Closing it only hides it: the logic library and the
// bridge keep running. The application builds it on the first "Show" and releases it with its view a while
// after it was closed; the view models keep what it showed, so the next one looks as this one was left.
class MainWindow : public QQuickWindow {
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{420, 560};

    explicit MainWindow(QWindow *parent = nullptr);

    // Called after every show, once the window is mapped (the taskbar entry follows the Dock setting).
    std::function<void()> onShown;

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
};
