// The short chaos run: the bridge prints through faults of the server, its push service and two printers
// on real loopback sockets, and afterwards every job is accounted for. The full run is scripts/chaos.
#include "chaos/chaos_run.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;

TEST(ChaosShortRun, EveryJobIsAccountedForAndEveryPrintedTicketArrivedWhole)
{
    ChaosOptions options;
    options.jobs = 60;
    options.faultPeriod = 15s;
    options.seed = 6011;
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

    // The plan put every kind of fault on.
    EXPECT_EQ(report.faults.size(), 9u);
    EXPECT_TRUE(report.settled);
    EXPECT_EQ(report.printed + report.failed + report.unconfirmed + report.queued + report.claimed, report.jobs);
    EXPECT_EQ(report.claimed, 0);
    // Most jobs get through: faults come and go, and nothing is lost for good on the way.
    EXPECT_GE(report.printed, report.jobs / 2);
    EXPECT_TRUE(report.passed()) << report.problems.join(QLatin1Char('\n')).toStdString();
}
