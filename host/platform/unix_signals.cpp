#include "unix_signals.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalSockets[2] = {-1, -1};

void onSignal(int number)
{
    // The handler runs between any two instructions of the interrupted code, which may be about to read errno.
    const int savedErrno = errno;
    const char byte = static_cast<char>(number);
    // Never blocks: when the socket is full, signals are already waiting to be read, and one more is not needed.
    [[maybe_unused]] const auto written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

// Non-blocking, so neither the handler nor the reader can stall; closed on exec, so no child keeps them.
bool openSignalSockets()
{
#ifdef SOCK_CLOEXEC
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalSockets) == 0;
#else
    // Where the flags are not known at creation (macOS), set them at once after.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalSockets) != 0)
        return false;
    for (int socket : signalSockets) {
        if (::fcntl(socket, F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK) != 0)
            return false;
    }
    return true;
#endif
}
} // namespace

UnixSignals::UnixSignals(QObject *parent) : QObject(parent)
{
    if (!openSignalSockets())
        return;
    notifier_ = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UnixSignals::_readSignal);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

UnixSignals::~UnixSignals()
{
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
    // Only once no handler can write to them any more.
    delete notifier_;
    for (int &socket : signalSockets) {
        if (socket >= 0)
            ::close(socket);
        socket = -1;
    }
}

void UnixSignals::_readSignal()
{
    // Several signals may have arrived before the event loop came round: each one counts. Whatever a read
    // leaves behind wakes the notifier again.
    char bytes[64];
    const auto count = ::read(signalSockets[1], bytes, sizeof bytes);
    // A receiver may end this object's life (a terminate that ends the run).
    const QPointer<UnixSignals> self(this);
    for (qsizetype index = 0; index < count && self; ++index) {
        if (bytes[index] == SIGHUP)
            Q_EMIT reloadRequested();
        else
            Q_EMIT terminateRequested();
    }
}
