#include "event_loop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

bool spinUntil(const std::function<bool()> &done, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    // A ticking timer wakes the blocking wait below, so the deadline is noticed even when all is quiet.
    QTimer tick;
    tick.start(10);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
