// The short chaos run: the bridge prints through faults of the server, its push service and two printers
// on real loopback sockets, and afterwards every job is accounted for. The full run is scripts/chaos.
#include "chaos/chaos_run.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;

TEST(ChaosShortRun, EveryJobIsAccountedForAndEveryPrintedTicketArrivedWhole)
{
    ChaosOptions options;
    options.jobs = 60;
    options.faultPeriod = 15s;
    options.seed = 6011;
    // Long enough that jobs claimed during it must still be answered for well within their claim.
    options.ackOutageLength = 5s;
    // The restore from a backup runs in its own case below.
    options.reusedIdJobs = 0;
    // A claim that lost its acknowledgement runs out within the settle period.
    options.claimLease = 8s;
    options.settleLimit = 20s;
    // Addresses of its own: the full run (scripts/chaos) takes 127.0.0.91 and .92 and may run meanwhile, and the
    // host test takes .93.
    options.firstPrinter = QHostAddress(QStringLiteral("127.0.0.95"));
    options.secondPrinter = QHostAddress(QStringLiteral("127.0.0.96"));

    ChaosReport report;
    try {
        report = runChaos(options);
    } catch (const std::exception &error) {
        FAIL() << "the chaos run could not be set up: " << error.what();
    }
    std::cout << report.text().toStdString();

    // The plan put every kind of fault on, an acknowledgement outage among them.
    EXPECT_EQ(report.faults.size(), 10u);
    EXPECT_TRUE(report.settled);
    EXPECT_EQ(report.printed + report.failed + report.unconfirmed + report.queued + report.claimed, report.jobs);
    EXPECT_EQ(report.claimed, 0);
    // Most jobs get through: faults come and go, and nothing is lost for good on the way.
    EXPECT_GE(report.printed, report.jobs / 2);
    // None claimed and left, through the acknowledgement outage or otherwise.
    EXPECT_EQ(report.notPrintedBy[ChaosCause::abandoned], 0)
        << report.abandonedJobs.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(report.passed()) << report.problems.join(QLatin1Char('\n')).toStdString();
}

// The bridge as a process of its own, killed (SIGKILL) as an acknowledgement arrives and started again:
// every outcome still reaches the server, once, and no ticket prints twice.
// The same run, then the server restored from a backup with its ids from 1 again: every new job prints,
// also one whose id had an outcome still owed from the acknowledgement outage (that outcome goes as soon as
// acknowledgements are answered again, not at the end of its back-off).
TEST(ChaosShortRun, AfterAnAcknowledgementOutageEveryNewJobOfARestoredServerPrints)
{
    ChaosOptions options;
    options.jobs = 60;
    options.faultPeriod = 15s;
    options.seed = 6011;
    options.ackOutageLength = 5s;
    options.claimLease = 8s;
    options.settleLimit = 20s;
    options.firstPrinter = QHostAddress(QStringLiteral("127.0.0.95"));
    options.secondPrinter = QHostAddress(QStringLiteral("127.0.0.96"));

    ChaosReport report = runChaos(options);
    std::cout << report.text().toStdString();
    EXPECT_EQ(report.reusedIdPrinted, report.reusedIdJobs);
    EXPECT_EQ(report.notPrintedBy[ChaosCause::abandoned], 0)
        << report.abandonedJobs.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(report.passed()) << report.problems.join(QLatin1Char('\n')).toStdString();
}

TEST(ChaosShortRun, KillingTheBridgeBetweenPrintingAndAcknowledgingLosesNoOutcome)
{
    const QString bridge = QCoreApplication::applicationDirPath() + QStringLiteral("/../host/quillbeam_bridge");
    if (!QFileInfo::exists(bridge))
        GTEST_SKIP() << "no bridge executable at " << bridge.toStdString();
    ChaosOptions options;
    options.jobs = 40;
    options.faultPeriod = 15s;
    options.seed = 6013;
    options.kills = 3;
    options.bridgeProgram = bridge;
    options.claimLease = 8s;
    options.settleLimit = 25s;
    options.firstPrinter = QHostAddress(QStringLiteral("127.0.0.97"));
    options.secondPrinter = QHostAddress(QStringLiteral("127.0.0.98"));

    ChaosReport report;
    try {
        report = runChaos(options);
    } catch (const std::exception &error) {
        FAIL() << "the chaos run could not be set up: " << error.what();
    }
    std::cout << report.text().toStdString();

    // A kill armed while the bridge is still starting again waits for the next acknowledgement, so two of
    // the three may fall together; at least one must have happened, or the run showed nothing.
    EXPECT_GE(report.kills, 1);
    EXPECT_LE(report.kills, 3);
    EXPECT_TRUE(report.settled);
    EXPECT_EQ(report.claimed, 0);
    EXPECT_TRUE(report.duplicates.isEmpty());
    EXPECT_EQ(report.failedButDelivered, 0);
    EXPECT_EQ(report.unconfirmedReachedBridge, 0);
    EXPECT_TRUE(report.passed()) << report.problems.join(QLatin1Char('\n')).toStdString();
}
