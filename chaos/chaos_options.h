#pragma once

#include "bridge/core/scheduler.h"

#include <QHostAddress>

#include <chrono>
#include <functional>
#include <optional>

// What a chaos run does and how long its parts may take. The defaults are the full run; the short run of
// the test suite asks for fewer jobs, a shorter faulty period and a shorter lease.
struct ChaosOptions {
    int jobs = 500;
    // The faulty period: jobs are queued and faults put on throughout it.
    Duration faultPeriod = std::chrono::seconds(120);
    quint32 seed = 1;
    // How many times the bridge is stopped and started again during the faults, as a reload does.
    int restarts = 0;
    // How many times the bridge is killed (SIGKILL) between printing a ticket and hearing the server
    // answer its acknowledgement, then started again. Needs `bridgeProgram`.
    int kills = 0;
    // How many acknowledgement outages the faults include (a stretch in which every acknowledgement fails
    // while pulls work); nothing: one per 60 s of faults, at least one. Each lasts between a tenth and a
    // sixth of the faulty period, at most 20 s and at least 2 s.
    std::optional<int> ackOutages;
    // How long each acknowledgement outage lasts; nothing: as above.
    std::optional<Duration> ackOutageLength;
    // A job left claimed through an acknowledgement outage is not put down to the outage when the outage
    // was over this long before its claim ran out: the bridge had time to answer for it.
    Duration outcomeGrace = std::chrono::seconds(5);
    // After the faults have settled, the server is restored from a backup: its jobs are forgotten and ids
    // start again at 1, the pairing stays. Then this many new jobs, with bytes of their own, are queued under
    // ids the bridge has printed before, and must print. 0: no restore.
    int reusedIdJobs = 20;
    // The bridge executable: when given, the bridge runs as a child process (`run --headless`) in a
    // home folder of its own instead of in this process.
    QString bridgeProgram;

    // The two printers, each on its own loopback address at the raw printing port.
    QHostAddress firstPrinter = QHostAddress(QStringLiteral("127.0.0.91"));
    QHostAddress secondPrinter = QHostAddress(QStringLiteral("127.0.0.92"));

    // The server's side: how long a claim waits for its acknowledgement, and how long a handed-back job is
    // kept from the device before it is offered again.
    Duration claimLease = std::chrono::seconds(30);
    Duration handBackWindow = std::chrono::seconds(1);
    // The bridge's side: the bound on each API request and on each reachability connection attempt.
    Duration requestTimeout = std::chrono::seconds(2);
    Duration probeTimeout = std::chrono::milliseconds(400);
    // How often the run itself asks the bridge to drain its queue, beside the push notices and the poll timer.
    Duration drainInterval = std::chrono::milliseconds(300);
    // How long the bridge may take to settle once the faults are gone; nothing: the lease plus 15 seconds,
    // so every claim left without an acknowledgement has run out before the checks.
    std::optional<Duration> settleLimit;

    // Ordinary tickets are between these sizes; a printer that resets mid-job gets one large ticket, big
    // enough that the bridge is still writing when the reset comes.
    qsizetype smallTicketMin = 80;
    qsizetype smallTicketMax = 3000;
    qsizetype largeTicketSize = 4 * 1024 * 1024;
    // A printer that resets does so after this many bytes of a connection, more than any small ticket.
    qint64 resetAfterBytes = 32 * 1024;

    // Progress lines while the run goes; none by default.
    std::function<void(const QString &)> progress;
    // Every fault, job and activity-log line as it happens, with its offset from the start; none by default.
    std::function<void(const QString &)> trace;

    Duration effectiveSettleLimit() const { return settleLimit.value_or(claimLease + std::chrono::seconds(15)); }
};
