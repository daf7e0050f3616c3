/*
 * Runs quitting as a small state machine: isTerminating_ marks that the handshake has begun and
 * terminated_ that the terminate hook has been called, so a late "app.quit", the fallback timer
 * and a repeated request can all end in _terminatePermitted without ending the process twice.
 */
#include "quit_handshake.h"

#include "platform/system_log.h"

QuitHandshake::QuitHandshake(Scheduler &scheduler, Hooks hooks) : scheduler_(scheduler), hooks_(std::move(hooks))
{}

QuitHandshake::TerminateReply QuitHandshake::applicationShouldTerminate()
{
    if (isTerminating_)
        return TerminateReply::terminateNow;
    if (!hooks_.hasChannel())
        return TerminateReply::terminateNow;
    // Set before the hook runs, so an "app.quit" that arrives while it is still sending counts as
    // the answer and starts no second handshake.
    isTerminating_ = true;
    hooks_.sendMenuQuit();
    fallback_ = scheduler_.singleShot(quitWait, [this] {
        if (terminated_)
            return; // "app.quit" came in time; the process is already on its way out
        const double seconds = std::chrono::duration<double>(quitWait).count();
        systemLog(QStringLiteral("Quit: logic did not finish in %1s — terminating anyway.").arg(seconds, 0, 'f', 1));
        _terminatePermitted();
    });
    return TerminateReply::terminateLater;
}

void QuitHandshake::requestTerminate()
{
    if (applicationShouldTerminate() == TerminateReply::terminateNow)
        _terminatePermitted();
}

void QuitHandshake::onAppQuit()
{
    if (isTerminating_)
        _terminatePermitted();
    else
        requestTerminate(); // the logic library's own quit: the handshake sends "menu.quit" back
}

void QuitHandshake::_terminatePermitted()
{
    if (terminated_)
        return;
    terminated_ = true;
    hooks_.terminate();
}
