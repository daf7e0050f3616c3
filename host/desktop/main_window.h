#pragma once

#include <QQuickWindow>

#include <functional>

// The window that holds the logic library's view. Closing it only hides it: the window, the logic
// library and the bridge keep running, and showing it again brings back the same view.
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
