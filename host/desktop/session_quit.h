#pragma once

#include <QObject>

#include <functional>

// Quitting with the desktop session. Logging out sends the application a quit (the X11 session manager's
// "die", or the platform's own); it goes through `quit` (the quit handshake) instead of Qt's closing of
// every window, which the main window refuses, so the bridge finishes its queue instead of dying with the
// display. The session manager is told not to start the application again in the next session: Keep
// Running starts it, and a restart command would start a second way.
class SessionQuit : public QObject {
    Q_OBJECT
public:
    explicit SessionQuit(std::function<void()> quit, QObject *parent = nullptr);
    ~SessionQuit() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> quit_;
};
