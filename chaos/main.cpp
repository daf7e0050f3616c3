// quillbeam-chaos: a bounded chaos run of the bridge against the reference server and two printer
// emulators on loopback; prints the figures and exits 1 when a check failed.

#include "chaos_run.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

#include <cstdio>

// Turns the command line into a ChaosOptions, hands it to runChaos and maps the outcome to an exit
// status. Most values are parsed first and judged together in one range check, so nothing is bound
// or started until the options have passed. Progress and trace lines go to stderr through
// callbacks, while the report alone goes to stdout, so the figures can be redirected on their own.
// Status 0 means the report passed, 1 that it did not, and 2 that an option value was refused or
// the run threw.
int main(int argc, char **argv)
{
    // Must exist before parser.process(app), which reads its arguments, and before runChaos, which
    // runs this thread's event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbeam-chaos"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Prints jobs through the bridge while the server, its push service and two printers (127.0.0.91 and "
        "127.0.0.92, port 9100) misbehave on a seeded schedule, then checks every job's outcome."));
    parser.addHelpOption();
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), QStringLiteral("How many jobs to queue."),
                                        QStringLiteral("N"), QStringLiteral("500"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long the faults go on while jobs are queued."),
                                           QStringLiteral("S"), QStringLiteral("120"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the fault and job schedule."),
                                        QStringLiteral("K"), QStringLiteral("1"));
    const QCommandLineOption leaseOption(
        QStringLiteral("lease-seconds"),
        QStringLiteral("How long the server waits for a claimed job's acknowledgement."), QStringLiteral("SECONDS"),
        QStringLiteral("30"));
    const QCommandLineOption restartsOption(QStringLiteral("restarts"),
                                            QStringLiteral("How often to stop and start the bridge during the faults."),
                                            QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption killsOption(
        QStringLiteral("kills"),
        QStringLiteral(
            "How often to kill the bridge process (SIGKILL) between printing and acknowledging; needs --bridge."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption bridgeOption(
        QStringLiteral("bridge"), QStringLiteral("Run this bridge executable as a child process (run --headless)."),
        QStringLiteral("PATH"));
    const QCommandLineOption settleOption(
        QStringLiteral("settle-seconds"),
        QStringLiteral("How long the bridge may take to settle once the faults are gone (default: the lease + 15)."),
        QStringLiteral("S"));
    // The default is taken from ChaosOptions in whole units of 1024 bytes and multiplied back
    // below, so the struct remains the one place to change it.
    const QCommandLineOption largeOption(QStringLiteral("large-ticket-kb"),
                                         QStringLiteral("Size of the large tickets that printers reset mid-job."),
                                         QStringLiteral("KB"), QString::number(ChaosOptions().largeTicketSize / 1024));
    // This option and the outage length have no default string: when they are absent, the isSet()
    // tests below leave the ChaosOptions values untouched.
    const QCommandLineOption outagesOption(
        QStringLiteral("ack-outages"),
        QStringLiteral("How many stretches of the faults every acknowledgement fails while pulls work "
                       "(default: one per 60 s of faults)."),
        QStringLiteral("N"));
    const QCommandLineOption outageOption(QStringLiteral("ack-outage-seconds"),
                                          QStringLiteral("How long each acknowledgement outage lasts."),
                                          QStringLiteral("S"));
    const QCommandLineOption reusedOption(
        QStringLiteral("reused-id-jobs"),
        QStringLiteral("Jobs queued after the server is restored from a backup (ids from 1 again); 0: no restore."),
        QStringLiteral("N"), QString::number(ChaosOptions().reusedIdJobs));
    const QCommandLineOption printersOption(
        QStringLiteral("printers"),
        QStringLiteral("The two printers' loopback addresses (default 127.0.0.91,127.0.0.92), so a run can go on "
                       "beside another one."),
        QStringLiteral("A,B"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("Print only the figures."));
    const QCommandLineOption traceOption(QStringLiteral("trace"),
                                         QStringLiteral("Print every fault, job and activity-log line as it happens."));
    parser.addOptions({jobsOption, secondsOption, seedOption, leaseOption, restartsOption, killsOption, bridgeOption,
                       settleOption, largeOption, outagesOption, outageOption, reusedOption, printersOption,
                       quietOption, traceOption});
    // --help and unknown options end the process inside this call, so the code below sees only
    // known options. Their values are still unchecked text.
    parser.process(app);

    bool jobsOk = false;
    bool secondsOk = false;
    bool seedOk = false;
    bool leaseOk = false;
    ChaosOptions options;
    // value() returns the option's default string when it was not given, so options with a default
    // are parsed without an isSet() test. A failed conversion yields 0 and clears the flag, which
    // keeps "--jobs abc" apart from a typed number.
    options.jobs = parser.value(jobsOption).toInt(&jobsOk);
    const int seconds = parser.value(secondsOption).toInt(&secondsOk);
    // Read as unsigned, so a negative seed such as -1 fails the conversion and is refused instead
    // of wrapping round.
    options.seed = parser.value(seedOption).toUInt(&seedOk);
    const int lease = parser.value(leaseOption).toInt(&leaseOk);
    bool restartsOk = false;
    options.restarts = parser.value(restartsOption).toInt(&restartsOk);
    bool killsOk = false;
    options.kills = parser.value(killsOption).toInt(&killsOk);
    options.bridgeProgram = parser.value(bridgeOption);
    // Checked on its own with its own message: "--settle-seconds 0" returns 2 here, before any
    // other value is judged. Without the option, settleLimit keeps what ChaosOptions gave it.
    if (parser.isSet(settleOption)) {
        bool settleOk = false;
        const int settle = parser.value(settleOption).toInt(&settleOk);
        if (!settleOk || settle < 1) {
            std::fprintf(stderr, "quillbeam-chaos: --settle-seconds needs a number of seconds\n");
            return 2;
        }
        options.settleLimit = std::chrono::seconds(settle);
    }
    // Starts true because the options it covers may be absent. It gathers the verdict on the
    // outage count, outage length, reused-id jobs and printer addresses, and each step ANDs into
    // it so that a later good value cannot hide an earlier bad one.
    bool outagesOk = true;
    if (parser.isSet(outagesOption)) {
        const int outages = parser.value(outagesOption).toInt(&outagesOk);
        outagesOk = outagesOk && outages >= 0;
        // Stored even when invalid, which does no harm as the combined check below returns before
        // options is used.
        options.ackOutages = outages;
    }
    if (parser.isSet(outageOption)) {
        bool lengthOk = false;
        const int length = parser.value(outageOption).toInt(&lengthOk);
        outagesOk = outagesOk && lengthOk && length >= 1;
        options.ackOutageLength = std::chrono::seconds(length);
    }
    bool reusedOk = false;
    options.reusedIdJobs = parser.value(reusedOption).toInt(&reusedOk);
    outagesOk = outagesOk && reusedOk && options.reusedIdJobs >= 0;
    if (parser.isSet(printersOption)) {
        const QStringList addresses = parser.value(printersOption).split(QLatin1Char(','));
        const QHostAddress first(addresses.value(0));
        const QHostAddress second(addresses.value(1));
        // Loopback only: the run's printers are emulators on this computer.
        outagesOk = outagesOk && addresses.size() == 2 && first.isLoopback() && second.isLoopback() &&
                    first != second && first.protocol() == QAbstractSocket::IPv4Protocol &&
                    second.protocol() == QAbstractSocket::IPv4Protocol;
        options.firstPrinter = first;
        options.secondPrinter = second;
    }
    bool largeOk = false;
    const int largeKb = parser.value(largeOption).toInt(&largeOk);
    // Everything that was parsed but not yet judged is decided here. Limits are inclusive: 5
    // seconds passes and 4 does not. Kills depend on another option: "--kills 2" without --bridge
    // is refused, while "--kills 0" needs no program.
    if (!jobsOk || options.jobs < 1 || !secondsOk || seconds < 5 || !seedOk || !leaseOk || lease < 5 || !largeOk ||
        largeKb < 64 || !restartsOk || options.restarts < 0 || !killsOk || options.kills < 0 ||
        (options.kills > 0 && options.bridgeProgram.isEmpty()) || !outagesOk) {
        std::fprintf(stderr, "Usage: quillbeam-chaos [--jobs N>=1] [--seconds S>=5] [--seed K] [--lease-seconds L>=5] "
                             "[--restarts N] [--kills N --bridge PATH] [--large-ticket-kb KB>=64] [--ack-outages N] "
                             "[--ack-outage-seconds S>=1] [--reused-id-jobs N] [--printers A,B]\n");
        return 2;
    }
    options.faultPeriod = std::chrono::seconds(seconds);
    options.claimLease = std::chrono::seconds(lease);
    // Widened before multiplying, since as int the product would overflow from 2097152 KB upwards.
    // The smallest accepted value, 64, gives 65536 bytes.
    options.largeTicketSize = qsizetype(largeKb) * 1024;
    // --quiet leaves the progress callback unset but does not affect --trace, so both together
    // still print the trace lines.
    if (!parser.isSet(quietOption)) {
        // Captures nothing, so it can outlive this block inside options. Qt::endl flushes every
        // line, which makes progress visible while the run is still blocking.
        options.progress = [](const QString &line) { QTextStream(stderr) << "chaos: " << line << Qt::endl; };
    }

    if (parser.isSet(traceOption)) {
        options.trace = [](const QString &line) { QTextStream(stderr) << line << Qt::endl; };
    }

    try {
        // Blocks until the run is over. The report is complete by then, so a run that throws
        // prints no figures at all.
        const ChaosReport report = runChaos(options);
        QTextStream(stdout) << report.text();
        return report.passed() ? 0 : 1;
    } catch (const std::exception &error) {
        // Shares status 2 with bad options, so that a script can tell a run that did not complete
        // from one whose checks failed, which returns 1.
        std::fprintf(stderr, "quillbeam-chaos: %s\n", error.what());
        return 2;
    }
}
