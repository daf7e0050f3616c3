#pragma once

#include "bridge/core/scheduler.h"

#include <functional>

// Every way of quitting (the Quit item, SIGTERM/SIGINT, logout, a take-over, the logic library's own
// "app.quit") goes through `requestTerminate`. While the channel to the logic library exists, the first
// request sends "menu.quit" and the process ends when "app.quit" comes back, or after `quitWait` with a
// line in the system log. A second request during the handshake ends the process at once.
class QuitHandshake {
public:
    static constexpr Duration quitWait{15000};

    enum class TerminateReply { terminateNow, terminateLater };

    struct Hooks {
        std::function<bool()> hasChannel;   // the host end of "quillbeam.bridge" exists
        std::function<void()> sendMenuQuit; // sends "menu.quit" without waiting for its reply
        std::function<void()> terminate;    // ends the process with a successful status
    };

    QuitHandshake(Scheduler &scheduler, Hooks hooks);

    // The answer to a terminate request; terminateLater starts the handshake.
    TerminateReply applicationShouldTerminate();
    // Asks the application to terminate: now, or once the handshake is over.
    void requestTerminate();
    // "app.quit" from the logic library (its null reply already sent).
    void onAppQuit();

    bool isTerminating() const { return isTerminating_; }

private:
    // Answers the pending terminate request with permission to terminate; the process ends once.
    void _terminatePermitted();

    Scheduler &scheduler_;
    Hooks hooks_;
    bool isTerminating_ = false;
    bool terminated_ = false;
    TimerHandle fallback_; // never cancelled: it lives until the process ends
};
