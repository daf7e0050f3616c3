/*
 * Filters the application's events to turn a Quit event into a call of the quit callback, and
 * answers session state requests with a no-restart hint.
 */
#include "session_quit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>

SessionQuit::SessionQuit(std::function<void()> quit, QObject *parent) : QObject(parent), quit_(std::move(quit))
{
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::saveStateRequest, this,
            [](QSessionManager &manager) { manager.setRestartHint(QSessionManager::RestartNever); });
}

SessionQuit::~SessionQuit()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool SessionQuit::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees other objects' events too, hence the check of the
    // receiver.
    if (watched == qApp && event->type() == QEvent::Quit) {
        quit_();
        return true; // the handshake ends the process when the bridge is done
    }
    return QObject::eventFilter(watched, event);
}
