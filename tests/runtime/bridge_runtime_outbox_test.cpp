// The outcome outbox in the runtime, on virtual time: what is owed reaches the server once it answers,
// survives a restart, never travels with another pairing, and a printed job is never printed twice.
#include "support/runtime_fixture.h"

#include "bridge/settings/settings_store.h"

#include <algorithm>

#include <signal.h>
#include <sys/resource.h>

using namespace std::chrono_literals;

namespace {

class BridgeRuntimeOutbox : public RuntimeFixture {
protected:
    // Advances virtual time to `offset` after `origin`.
    void advanceTo(const QDateTime &origin, Duration offset)
    {
        const Duration gap = std::chrono::milliseconds(scheduler->now().msecsTo(origin.addMSecs(offset.count())));
        if (gap.count() > 0)
            scheduler->advance(gap);
    }
    // A runtime made afresh on the same outbox folder, as a restarted process makes it.
    void restart()
    {
        runToEnd(*scheduler, runtime->stop());
        runtime.reset();
        outbox = std::make_shared<OutcomeOutbox>(folder, [clock = scheduler] { return clock->now(); });
        runtime = std::make_unique<BridgeRuntime>(collaborators());
    }
    int waitingOnDisk() const { return OutcomeOutbox::waitingIn(folder); }
    // A runtime whose clients note the credential each was made with.
    void runtimeNotingCredentials()
    {
        RuntimeCollaborators parts = collaborators();
        parts.apiFactory = [this, make = parts.apiFactory](const QString &url, const QString &token) {
            credentials.append(token);
            return make(url, token);
        };
        runtime = std::make_unique<BridgeRuntime>(parts);
    }
    std::optional<ServiceHealth> healthRow(const QString &title) const
    {
        for (const ServiceHealth &row : runtime->health()) {
            if (row.title == title)
                return row;
        }
        return std::nullopt;
    }

    // Paired with token-a and running, one second into job 1, which takes 20 s at its printer (a second
    // printer, at .60, prints at once).
    void printALongTicket()
    {
        pair(QStringLiteral("https://shop.example"), QStringLiteral("token-a"));
        givePrinter();
        givePrinter(2, QStringLiteral("192.168.1.60"));
        startAndSettle();
        server->pullAnswers.push_back({job(1)});
        printDurationFor.insert(QStringLiteral("192.168.1.50"), 20s);
        (void)runtime->drainQueue();
        scheduler->advance(1s);
    }

    QStringList credentials;

    const QString folder = configDir.filePath(QStringLiteral("state"));
    const BridgeApiException unanswered{QStringLiteral("Could not reach the server.")};
};

BridgeApiException answered(int status)
{
    return BridgeApiException(QStringLiteral("HTTP %1").arg(status), status);
}

} // namespace

TEST_F(BridgeRuntimeOutbox, ALoneJobsAcknowledgementUnansweredForSixSecondsStillReachesTheServer)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    // 503 for six seconds: the drain's own repeats (0, 0.5, 1.5, 3.5 s) all fail.
    server->ackFailures.assign(4, answered(503));
    const QDateTime began = scheduler->now();

    runToEnd(*scheduler, runtime->drainQueue().wait());
    // The drain ends with the ticket; the outcome's own repeats go on beside whatever comes next.
    advanceTo(began, 3500ms);
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(server->acks.empty());
    EXPECT_EQ(waitingOnDisk(), 1) << "the outcome is on disk while it is owed";
    EXPECT_EQ(runtime->log().first(), "09:00:03  Job 1 printed, but the server could not be told.");

    // The server answers again; the outbox's back-off (5 s) sends it, no later job needed.
    advanceTo(began, 8500ms);
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 1);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_EQ(runtime->log().first(), "09:00:08  Job 1: the server now knows it printed.");
    EXPECT_EQ(waitingOnDisk(), 0);
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::idle);
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(BridgeRuntimeOutbox, TheBackOffStartsAt5SecondsAndDoublesTo2Minutes)
{
    server->poll_ = PollPolicy(std::chrono::hours(1), std::chrono::hours(1)); // no pulls in between
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    server->ackFailures.assign(40, unanswered);
    const QDateTime began = scheduler->now();
    runToEnd(*scheduler, runtime->drainQueue().wait());
    advanceTo(began, 3500ms);
    ASSERT_EQ(server->ackAttempts, 4);

    int attempts = server->ackAttempts;
    Duration at = 3500ms; // the drain's last repeat
    // (Stopping at 2 min: past 6 min of silence the watchdog rebuilds the connection, which sends too.)
    for (const Duration gap : {5s, 10s, 20s, 40s, 80s, 120s}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(gap).count());
        at += gap;
        advanceTo(began, at - 1ms);
        EXPECT_EQ(server->ackAttempts, attempts);
        advanceTo(began, at);
        EXPECT_EQ(server->ackAttempts, ++attempts);
    }
    EXPECT_EQ(runtime->log().filter("could not be told").size(), 1) << "one line, not one per try";

    // Once it has gone, nothing more is sent.
    server->ackFailures.clear();
    advanceTo(began, at + 120s);
    EXPECT_EQ(server->acks.size(), 1u);
    const int attemptsWhenTold = server->ackAttempts;
    advanceTo(began, at + 30min);
    EXPECT_EQ(server->ackAttempts, attemptsWhenTold);
}

TEST_F(BridgeRuntimeOutbox, WhatTheServersAnswerDoesToAnOwedOutcome)
{
    enum class Then { removed, refused, retried, waitsForPairing };
    const struct {
        std::optional<int> status; // nullopt: no answer at all
        Then then;
    } cases[] = {
        {200, Then::removed},          {404, Then::refused},         {409, Then::refused},         {422, Then::refused},
        {408, Then::retried},          {429, Then::retried},         {500, Then::retried},         {503, Then::retried},
        {std::nullopt, Then::retried}, {401, Then::waitsForPairing}, {403, Then::waitsForPairing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status ? std::to_string(*c.status) : std::string("no answer"));
        runToEnd(*scheduler, runtime->unpair());
        server = std::make_shared<FakeBridgeApi>(scheduler);
        server->poll_ = PollPolicy(std::chrono::hours(1), std::chrono::hours(1));
        pushComesUp = false;
        givePrinter();
        pair();
        startAndSettle();
        ASSERT_TRUE(runtime->isRunning());
        BridgeRuntimeTestAccess::logLines(*runtime).clear();
        server->pullAnswers.push_back({job(5)});
        if (c.status != 200)
            server->ackFailures.assign(4, c.status ? answered(*c.status) : unanswered);
        runToEnd(*scheduler, runtime->drainQueue().wait());
        scheduler->advance(3500ms); // the outcome's own repeats, after the ticket's lane is done

        switch (c.then) {
        case Then::removed:
            EXPECT_EQ(outbox->waiting(), 0);
            EXPECT_EQ(server->ackAttempts, 1);
            EXPECT_EQ(runtime->log().first().mid(10), "Printed job 5");
            break;
        case Then::refused:
            EXPECT_EQ(outbox->waiting(), 0) << "a refusal is final";
            EXPECT_EQ(server->ackAttempts, 1);
            EXPECT_TRUE(runtime->log().first().contains("Job 5: the server refused its outcome: "))
                << runtime->log().first().toStdString();
            break;
        case Then::retried:
            EXPECT_EQ(outbox->waiting(), 1);
            EXPECT_EQ(server->ackAttempts, 4);
            scheduler->advance(5s);
            EXPECT_EQ(outbox->waiting(), 0) << "sent again on the back-off";
            EXPECT_EQ(runtime->log().first().mid(10), "Job 5: the server now knows it printed.");
            break;
        case Then::waitsForPairing: {
            EXPECT_EQ(outbox->waiting(), 1);
            EXPECT_EQ(server->ackAttempts, 1);
            EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
            server->ackFailures.clear();
            scheduler->advance(30min);
            EXPECT_EQ(server->ackAttempts, 1) << "nothing is sent with a refused credential";
            EXPECT_EQ(server->calls.count("pull"), 1) << "nothing is pulled either";
            // Unpairing drops it: it belongs to a device that no longer exists.
            runToEnd(*scheduler, runtime->unpair());
            EXPECT_EQ(outbox->waiting(), 0);
            EXPECT_EQ(server->ackAttempts, 1);
            EXPECT_FALSE(runtime->log().filter("1 outcomes never reached the server and were dropped").isEmpty());
            break;
        }
        }
    }
}

TEST_F(BridgeRuntimeOutbox, OwedOutcomesGoAtStartBeforeTheFirstPullAndBesideEveryPullNeverAheadOfIt)
{
    server->poll_ = PollPolicy(std::chrono::hours(1), std::chrono::hours(1)); // no pulls in between
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    server->ackFailures.assign(4, unanswered);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(3500ms);
    ASSERT_EQ(outbox->waiting(), 1);

    // A pull does not wait for an outcome on its back-off; once the pull is answered the server is back,
    // and the outcome goes at once rather than at the end of its back-off.
    server->calls.clear();
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(server->calls.mid(0, 2), (QStringList{"pull", "ack"}));
    EXPECT_EQ(outbox->waiting(), 0);

    // At start, across a restart of the process.
    server->pullAnswers.push_back({job(2)});
    server->ackFailures.assign(8, unanswered);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(3500ms);
    ASSERT_EQ(outbox->waiting(), 1);
    restart();
    server->ackFailures.clear();
    server->calls.clear();
    startAndSettle();
    EXPECT_EQ(server->calls.indexOf("ack"), server->calls.indexOf("printers") + 1)
        << server->calls.join(',').toStdString();
    EXPECT_EQ(server->calls.indexOf("pull"), -1);
    EXPECT_EQ(server->acks.back().jobId, 2);
    EXPECT_EQ(runtime->log().filter("Job 2: the server now knows it printed.").size(), 1);
}

TEST_F(BridgeRuntimeOutbox, AJobPrintedBeforeIsNeverPrintedAgainItsOutcomeIsSentInstead)
{
    pair();
    givePrinter();
    startAndSettle();
    // Printed; every acknowledgement lost; the claim runs out and the server hands it out again.
    server->pullAnswers.push_back({job(3)});
    server->ackFailures.assign(4, unanswered);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(3500ms);
    ASSERT_EQ(deliveries.size(), 1u);
    restart();                                 // across a restart too
    server->ackFailures.assign(1, unanswered); // the outcome sent at start is lost as well
    startAndSettle();
    server->pullAnswers.push_back({job(3), job(4)});
    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_EQ(deliveries.size(), 2u) << "job 4 printed; job 3 not a second time";
    scheduler->advance(1s); // job 3's owed outcome goes on its own repeat, beside job 4's
    std::vector<qint64> told;
    for (const auto &ack : server->acks) {
        told.push_back(ack.jobId);
        EXPECT_TRUE(ack.success);
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<qint64>{3, 4}));
    EXPECT_FALSE(runtime->log().filter("Job 3: the server now knows it printed.").isEmpty());
}

TEST_F(BridgeRuntimeOutbox, AJobThatWasGoingOutWhenTheBridgeDiedIsReportedFailedAndNotPrintedAgain)
{
    {
        OutcomeOutbox crashed(folder);
        crashed.open();
        crashed.adopt(QStringLiteral("https://shop.example"), QStringLiteral("device-token"));
        crashed.markPrinting(9);
    }
    restart();
    pair();
    givePrinter();
    server->pullAnswers.push_back({job(9)});
    startAndSettle();
    runToEnd(*scheduler, runtime->drainQueue().wait());

    EXPECT_TRUE(deliveries.empty()) << "never printed again by itself";
    ASSERT_EQ(server->acks.size(), 2u) << "told at start, and again when handed out regardless";
    for (const auto &ack : server->acks) {
        EXPECT_EQ(ack.jobId, 9);
        EXPECT_FALSE(ack.success);
        EXPECT_EQ(ack.error, QString("The bridge stopped while sending this ticket; it may have printed."));
    }
    EXPECT_EQ(runtime->log()
                  .filter("Job 9 failed: The bridge stopped while sending this ticket; it may have printed.")
                  .size(),
              2);
}

TEST_F(BridgeRuntimeOutbox, UnpairEndsTheDrainThenSendsWhatIsOwedThenRevokesThenDropsTheRest)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1), job(2)});
    printDuration = 2s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);
    server->calls.clear();

    Started<void> unpairing(runtime->unpair());
    scheduler->advance(10s);
    ASSERT_TRUE(unpairing.isDone());
    unpairing.result();
    EXPECT_EQ(server->calls, (QStringList{"ack", "ack", "revoke"})) << "the drain's reports go before the revoke";
    EXPECT_EQ(server->acks.size(), 2u);
    EXPECT_EQ(deliveries.size(), 2u);
    EXPECT_TRUE(runToEnd(*scheduler, SettingsStore::bridgeToken()).isEmpty());

    // What the server never took is dropped, never sent with the next pairing's credential.
    pair(QStringLiteral("https://shop.example"), QStringLiteral("device-token"));
    startAndSettle();
    server->pullAnswers.push_back({job(3)});
    server->ackFailures.assign(4, answered(503));
    runToEnd(*scheduler, runtime->drainQueue().wait());
    ASSERT_EQ(outbox->waiting(), 1);
    server->revokeFailures.push_back(answered(503));
    server->ackFailures.assign(1, answered(503));
    server->calls.clear();
    runToEnd(*scheduler, runtime->unpair());
    EXPECT_EQ(server->calls, (QStringList{"ack", "revoke"}));
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_FALSE(runtime->log()
                     .filter("1 outcomes never reached the server and were dropped: they belong to a device "
                             "that no longer exists.")
                     .isEmpty());
}

TEST_F(BridgeRuntimeOutbox, PairingAgainWhileRunningEndsTheOldPairingAndStartsOnTheNewOne)
{
    pair(QStringLiteral("https://a.example"), QStringLiteral("token-a"));
    givePrinter();
    enablePush();
    // Each server names its own authorisation endpoint: the credential goes nowhere else.
    server->sessionAnswer.realtime->authEndpoint = QStringLiteral("https://a.example/broadcasting/auth");
    startAndSettle();
    ASSERT_EQ(clients.size(), 1u);
    server->pullAnswers.push_back({job(1)});
    server->ackFailures.assign(4, unanswered);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    ASSERT_EQ(outbox->waiting(), 1);

    // A link to server B, then Connect: B and its token are stored, then start is called on the running bridge.
    pair(QStringLiteral("https://b.example"), QStringLiteral("token-b"));
    server->sessionAnswer.realtime->authEndpoint = QStringLiteral("https://b.example/broadcasting/auth");
    server->ackFailures.clear();
    server->calls.clear();
    startAndSettle();

    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients[0]->isClosed());
    EXPECT_FALSE(clients[1]->isClosed());
    EXPECT_EQ(server->calls.mid(0, 2), (QStringList{"ack", "revoke"})) << "A's outcome and revoke go with A's client";
    EXPECT_EQ(pushes.size(), 2u);
    EXPECT_GE(pushes[0]->disconnects, 1);
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_EQ(outbox->waiting(), 0);
}

TEST_F(BridgeRuntimeOutbox, ARefusedCredentialClosesPushStopsPullingAndALaterStartReplacesTheClient)
{
    pair();
    givePrinter();
    enablePush();
    startAndSettle();
    ASSERT_EQ(pushes.size(), 1u);
    server->pullFailures.push_back(answered(401));
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    EXPECT_EQ(pushes[0]->disconnects, 1) << "the live connection is closed";

    const int pulls = server->calls.count("pull");
    pushes[0]->announce(RealtimePurpose::print);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(10min);
    EXPECT_EQ(server->calls.count("pull"), pulls) << "nothing is pulled with a refused credential";

    pair(QStringLiteral("https://shop.example"), QStringLiteral("new-token"));
    startAndSettle();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients[0]->isClosed()) << "the refused client is closed";
    EXPECT_TRUE(runtime->isRunning());
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(server->calls.count("pull"), pulls + 1);
}

TEST_F(BridgeRuntimeOutbox, ARebuildLeavesTheRunningDrainItsClientUntilItEnds)
{
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1), job(2)});
    printDuration = 3s;
    Started<void> drain(runtime->drainQueue().wait());
    scheduler->advance(1s);
    BridgeRuntimeTestAccess::lastSuccessAt(*runtime) = scheduler->monotonicNow() - 400s;
    Started<void> tick(BridgeRuntimeTestAccess::checkWatchdog(*runtime));
    scheduler->advance(1s);
    ASSERT_EQ(clients.size(), 2u) << "rebuilt";
    EXPECT_FALSE(clients[0]->isClosed()) << "the drain still reports with it";

    scheduler->advance(10s);
    ASSERT_TRUE(drain.isDone());
    EXPECT_EQ(server->acks.size(), 2u) << "both jobs of the drain reported";
    EXPECT_TRUE(clients[0]->isClosed()) << "closed once the drain ended";
    EXPECT_FALSE(clients[1]->isClosed());
}

TEST_F(BridgeRuntimeOutbox, ARefreshThatJoinsAProbeInFlightServesThePrinterJustAdded)
{
    pair();
    givePrinter(1);
    startAndSettle();
    auto slow = FakePrinterProbe::make(scheduler, 2s);
    slow->routes = probe->routes;
    BridgeRuntimeTestAccess::probe(*runtime) = slow;

    runtime->invalidateReachability();
    Started<void> probing(runtime->drainQueue().wait()); // a probe of the old list starts
    scheduler->advance(500ms);
    givePrinter(2, QStringLiteral("192.168.1.51"));
    slow->routes = probe->routes;
    Started<void> refreshing(runtime->refresh());
    scheduler->advance(10s);
    ASSERT_TRUE(refreshing.isDone());
    EXPECT_EQ(runtime->knownPrinters().size(), 2);
    EXPECT_EQ(runtime->reachablePrinterIds(), (QList<qint64>{1, 2}));
}

TEST_F(BridgeRuntimeOutbox, PairingAgainAfterAStopSendsTheOldPairingsOutcomesWithItsOwnCredentialFirst)
{
    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-a"));
    givePrinter();
    runtimeNotingCredentials();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    // Its first try and its three repeats go unanswered.
    server->ackFailures.assign(4, unanswered);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(3500ms);
    ASSERT_EQ(outbox->waiting(), 1);
    runToEnd(*scheduler, runtime->stop());

    // Paired again with the same server (Stop, then a new code): job 1's "printed" is still owed.
    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
    server->calls.clear();
    startAndSettle();
    EXPECT_EQ(credentials, (QStringList{"token-a", "token-a", "token-b"}));
    ASSERT_FALSE(server->calls.isEmpty());
    EXPECT_EQ(server->calls.first(), "ack") << "sent with the old credential before the new pairing starts";
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_EQ(outbox->waiting(), 0);

    // Offered again to the new pairing: the ticket is on paper already.
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(BridgeRuntimeOutbox, AfterARefusedCredentialTheOwedOutcomesAreDroppedByNameAndThePrintedJobsKept)
{
    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-a"));
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(2)});
    server->ackFailures.assign(1, answered(401));
    runToEnd(*scheduler, runtime->drainQueue().wait());
    ASSERT_EQ(runtime->currentStatus(), BridgeStatus::notPaired);
    ASSERT_EQ(outbox->waiting(), 1);

    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
    server->ackFailures.clear();
    server->calls.clear();
    startAndSettle();
    EXPECT_FALSE(server->calls.contains("ack")) << "never sent with a refused credential, nor with the new one";
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_FALSE(runtime->log().filter("The outcome of job 2 was dropped").isEmpty())
        << runtime->log().join('\n').toStdString();
    server->pullAnswers.push_back({job(2)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 1u) << "printed once";
}

TEST_F(BridgeRuntimeOutbox, WhenThePrintingMarkCannotBeSavedTheJobIsHandedBackUnprintedAndTheHealthRowSaysSo)
{
    pair();
    givePrinter();
    startAndSettle();
    ASSERT_FALSE(healthRow(QStringLiteral("Outcomes")));
    server->pullAnswers.push_back({job(1)});
    // No file may grow any more, as on a full disk: neither the journal nor a new snapshot.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = before;
    tight.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    Started<void> drain(runtime->drainQueue().wait());
    for (int step = 0; step < 100 && !drain.isDone(); ++step)
        scheduler->advance(100ms);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(drain.isDone());

    EXPECT_TRUE(deliveries.empty()) << "nothing prints undurably";
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_FALSE(server->acks[0].success);
    EXPECT_TRUE(server->acks[0].unreachable) << "handed back, so the server offers it again";
    const std::optional<ServiceHealth> row = healthRow(QStringLiteral("Outcomes"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->level, HealthLevel::down);
    EXPECT_TRUE(row->detail.startsWith("Outcomes are not being saved: ")) << row->detail.toStdString();

    // The disk takes writes again: the next beat saves the outbox afresh, and printing goes on.
    scheduler->advance(61s);
    EXPECT_FALSE(healthRow(QStringLiteral("Outcomes")));
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(BridgeRuntimeOutbox, PairingAgainWhileRunningThenAReloadSendsTheOldPairingsOutcomeWithItsOwnCredential)
{
    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-a"));
    givePrinter();
    runtimeNotingCredentials();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    server->ackFailures.assign(4, unanswered);
    runToEnd(*scheduler, runtime->drainQueue().wait());
    scheduler->advance(3500ms);
    ASSERT_EQ(outbox->waiting(), 1);

    // `pair` stores a new pairing while this bridge runs (it leaves the outbox to the bridge that holds
    // it); a reload (SIGHUP) then stops this runtime and starts a fresh one, which never knew token-a.
    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
    runToEnd(*scheduler, runtime->stop());
    ASSERT_EQ(server->acks.size(), 1u) << "the stopping runtime sent it with the credential it ran with";
    EXPECT_EQ(server->acks[0].jobId, 1);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_EQ(credentials, (QStringList{"token-a"}));

    runtime.reset();
    runtimeNotingCredentials();
    startAndSettle();
    EXPECT_TRUE(runtime->log().filter("dropped").isEmpty()) << runtime->log().join('\n').toStdString();
    EXPECT_EQ(outbox->waiting(), 0);
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 1u) << "the ticket is on paper already";
}

// A pairing that ends while one of its tickets takes longer than the 9 s a stop waits for it: the revoke
// waits for the ticket, and the ticket's "printed" goes first, with the credential of the pairing that
// claimed it. Whoever ended the pairing does not wait for the ticket.
TEST_F(BridgeRuntimeOutbox, UnpairWhileATicketPrintsForLongSendsItsOutcomeWithTheOldCredentialThenRevokes)
{
    printALongTicket();
    server->calls.clear();

    Started<void> unpairing(runtime->unpair());
    scheduler->advance(10s);
    ASSERT_TRUE(unpairing.isDone()) << "unpairing waits its 9 s, not for the ticket";
    unpairing.result();
    EXPECT_FALSE(runtime->isRunning());
    EXPECT_TRUE(server->revokedTokens.isEmpty()) << "the credential is not revoked while its ticket prints";

    scheduler->advance(12s);
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(server->calls, (QStringList{"ack", "revoke"})) << "the ticket's outcome goes before the revoke";
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 1);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_EQ(server->acks[0].token, QStringLiteral("token-a"));
    EXPECT_EQ(server->revokedTokens, (QStringList{"token-a"}));
    EXPECT_TRUE(runtime->log().filter("dropped").isEmpty()) << runtime->log().join('\n').toStdString();
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_TRUE(clients[0]->isClosed());
}

TEST_F(BridgeRuntimeOutbox, PairingAgainWhileATicketPrintsForLongStartsTheNewPairingAndSendsTheOldOutcomeWithItsOwn)
{
    printALongTicket();

    // A link, then Connect: the new pairing is stored and start is called on the running bridge.
    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
    Started<void> starting(runtime->start());
    scheduler->advance(10s);
    ASSERT_TRUE(starting.isDone()) << "the new pairing waits the 9 s, not for the old pairing's ticket";
    starting.result();
    EXPECT_TRUE(runtime->isRunning());
    EXPECT_TRUE(server->revokedTokens.isEmpty());

    // The new pairing prints and is acknowledged meanwhile, with its own credential.
    server->pullAnswers.push_back({job(2, 2, QStringLiteral("192.168.1.60"))});
    (void)runtime->drainQueue();
    scheduler->advance(1s);
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 2);
    EXPECT_EQ(server->acks[0].token, QStringLiteral("token-b"));

    scheduler->advance(10s);
    ASSERT_EQ(server->acks.size(), 2u);
    EXPECT_EQ(server->acks[1].jobId, 1);
    EXPECT_TRUE(server->acks[1].success);
    EXPECT_EQ(server->acks[1].token, QStringLiteral("token-a"));
    EXPECT_EQ(server->revokedTokens, (QStringList{"token-a"}));
    EXPECT_LT(server->calls.lastIndexOf("ack"), server->calls.lastIndexOf("revoke"))
        << "the old ticket's outcome goes before the revoke: " << server->calls.join(' ').toStdString();
    EXPECT_TRUE(runtime->log().filter("dropped").isEmpty()) << runtime->log().join('\n').toStdString();
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_EQ(deliveries.size(), 2u);
    ASSERT_GE(clients.size(), 2u);
    EXPECT_TRUE(clients[0]->isClosed());
    EXPECT_FALSE(clients.back()->isClosed());

    // Offered again to the new pairing, the job on paper is not printed again.
    server->pullAnswers.push_back({job(1)});
    runToEnd(*scheduler, runtime->drainQueue().wait());
    EXPECT_EQ(deliveries.size(), 2u);
}

// `pair` while the headless bridge runs, then a reload, while a ticket of the old pairing prints for long:
// the stopping runtime keeps its client until the ticket is out and its outcome sent with it; the fresh
// runtime, on the new pairing, never sends it.
TEST_F(BridgeRuntimeOutbox, AReloadAfterPairingAgainWhileATicketPrintsForLongSendsItsOutcomeWithTheOldCredential)
{
    printALongTicket();

    pair(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
    std::unique_ptr<BridgeRuntime> stopping = std::move(runtime);
    runToEnd(*scheduler, stopping->stop(), 15s);
    runtime = std::make_unique<BridgeRuntime>(collaborators());
    startAndSettle();
    EXPECT_TRUE(runtime->isRunning());
    // Offered to the new pairing while the old one still sends it to the printer: it does not go out twice.
    server->pullAnswers.push_back({job(1)});
    (void)runtime->drainQueue();

    scheduler->advance(12s);
    EXPECT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 1);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_EQ(server->acks[0].token, QStringLiteral("token-a"));
    EXPECT_TRUE(server->revokedTokens.isEmpty()) << "a reload revokes nothing";
    EXPECT_TRUE(stopping->log().filter("dropped").isEmpty()) << stopping->log().join('\n').toStdString();
    EXPECT_TRUE(runtime->log().filter("dropped").isEmpty()) << runtime->log().join('\n').toStdString();
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_TRUE(clients[0]->isClosed());
    runToEnd(*scheduler, stopping->quiesced());
}

// The desktop quits while an unpaired pairing still waits for its ticket: the credential is revoked at once;
// the ticket's "printing" mark stays on the disk, so the next start reports it as after any stop mid-ticket.
TEST_F(BridgeRuntimeOutbox, QuittingWhileAnEndedPairingWaitsForItsTicketRevokesAtOnceAndKeepsTheTicketsMark)
{
    printALongTicket();
    Started<void> unpairing(runtime->unpair());
    scheduler->advance(10s);
    ASSERT_TRUE(unpairing.isDone());
    ASSERT_TRUE(server->revokedTokens.isEmpty());

    Started<void> quitting(runtime->endPairingsNow());
    scheduler->advance(1s);
    ASSERT_TRUE(quitting.isDone());
    EXPECT_EQ(server->revokedTokens, (QStringList{"token-a"}));
    EXPECT_TRUE(server->acks.empty());
    EXPECT_EQ(waitingOnDisk(), 1) << "the ticket going out keeps its mark for the next start";
}

TEST_F(BridgeRuntimeOutbox, AnOutcomeIsSentOnlyOnceItsFlushHasEndedAndAFailedFlushIsToldAndStillSendsIt)
{
    // Flushes end when the test says, as a slow disk's would.
    std::vector<std::function<void(int)>> flushes;
    outbox->setFlusher([&flushes](int, std::function<void(int)> done) { flushes.push_back(std::move(done)); });
    const auto endFlush = [&](int error) {
        ASSERT_EQ(flushes.size(), 1u);
        auto done = std::move(flushes.front());
        flushes.clear();
        done(error);
    };
    pair();
    givePrinter();
    startAndSettle();
    server->pullAnswers.push_back({job(1)});
    Started<void> drain(runtime->drainQueue().wait());
    settle();
    EXPECT_TRUE(deliveries.empty()) << "no byte before the \"printing\" mark is on the disk";
    endFlush(0);
    settle();
    ASSERT_EQ(deliveries.size(), 1u);

    // Printed and recorded; its flush is slow: the server hears nothing meanwhile, and the drain is done.
    scheduler->advance(1500ms);
    EXPECT_TRUE(drain.isDone());
    EXPECT_EQ(server->ackAttempts, 0);
    ASSERT_EQ(outbox->waiting(), 1);
    std::optional<ServiceHealth> row = healthRow(QStringLiteral("Outcomes"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->level, HealthLevel::warning) << "waiting, not failing: " << row->detail.toStdString();

    // The flush fails: the health row says so, and the outcome, kept in memory, goes now (its first try
    // unanswered, so nothing is written meanwhile that would save the outbox afresh).
    server->ackFailures.assign(1, unanswered);
    endFlush(EIO);
    settle();
    EXPECT_EQ(server->ackAttempts, 1);
    row = healthRow(QStringLiteral("Outcomes"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->level, HealthLevel::down);
    EXPECT_TRUE(row->detail.startsWith("Outcomes are not being saved: the outbox journal could not be flushed"))
        << row->detail.toStdString();
    EXPECT_TRUE(runtime->log().join('\n').contains("Outcomes are not being saved: the outbox journal could not"));

    // Its repeat is taken; the outbox is saved afresh from memory as the outcome leaves it.
    scheduler->advance(600ms);
    ASSERT_EQ(server->acks.size(), 1u);
    EXPECT_EQ(server->acks[0].jobId, 1);
    EXPECT_TRUE(server->acks[0].success);
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_FALSE(healthRow(QStringLiteral("Outcomes")));
}
