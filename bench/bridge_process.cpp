/*
 * Runs the bridge executable as a child process in a throwaway home and records what it prints.
 * The constructor prepares one environment that pairing and the later run share, so the run finds
 * what pairing stored; pair therefore comes before startHeadless on the same object. While the
 * event loop runs, output is cut into timestamped lines, which the waiting and reporting methods
 * search. Nothing new is recorded while the caller keeps the loop from running.
 */
#include "bridge_process.h"

#include "bench_support.h"

#include <QProcessEnvironment>

#include <cstdio>

namespace bench {

QString bridgeExecutable()
{
    // A variable that is set but empty counts as not set.
    const QString chosen = qEnvironmentVariable("QUILLBEAM_BRIDGE");
    return chosen.isEmpty() ? QStringLiteral(QUILLBEAM_BRIDGE_EXECUTABLE) : chosen;
}

BridgeProcess::BridgeProcess()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
    // The outcome outbox of a benchmark's bridge stays in its own home too.
    environment.insert(QStringLiteral("XDG_STATE_HOME"), stateFolder());
    // A private folder of the benchmark's own for the bridge's status socket, not the user's.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + home_.filePath(QStringLiteral("no-session-bus")));
    // Not under systemd: nothing to notify.
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    process_.setProcessEnvironment(environment);
    process_.setProgram(bridgeExecutable());
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] { _readLines(); });
}

// Members are destroyed in reverse order, the line buffers before `process_`, so the bridge is
// stopped here while _readLines can still write to them.
BridgeProcess::~BridgeProcess()
{
    if (running())
        stop(std::chrono::seconds(5));
}

bool BridgeProcess::pair(const QUrl &server, const QString &code)
{
    QProcess pairing;
    pairing.setProcessEnvironment(process_.processEnvironment());
    pairing.setProcessChannelMode(QProcess::MergedChannels);
    pairing.start(bridgeExecutable(), {QStringLiteral("pair"), QStringLiteral("--server"), server.toString(),
                                       QStringLiteral("--name"), QStringLiteral("Bench bridge"), code});
    const bool ended = waitUntil([&] { return pairing.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    // Killing does not set `ended`, so a pairing that ran out of time is reported as failed
    // whatever its exit status says.
    if (!ended)
        pairing.kill();
    pairing.waitForFinished(1000);
    if (ended && pairing.exitStatus() == QProcess::NormalExit && pairing.exitCode() == 0)
        return true;
    std::fprintf(stderr, "Pairing failed:\n%s\n", pairing.readAll().constData());
    return false;
}

bool BridgeProcess::startHeadless()
{
    // Lines of an earlier run would otherwise satisfy waitForLine at once, with times from the old
    // clock.
    lines_.clear();
    partial_.clear();
    process_.setArguments({QStringLiteral("run"), QStringLiteral("--headless"), QStringLiteral("--verbose")});
    // Standard error goes to a file of its own, so debug output never mixes with the lines being
    // searched; each run overwrites the last one's.
    process_.setStandardErrorFile(debugLogPath(), QIODevice::Truncate);
    clock_.start();
    process_.start();
    if (!process_.waitForStarted(5000)) {
        std::fprintf(stderr, "Could not start %s: %s\n", qPrintable(bridgeExecutable()),
                     qPrintable(process_.errorString()));
        return false;
    }
    return true;
}

void BridgeProcess::_readLines()
{
    // One time is taken per read, so lines arriving together share it. A line split across reads,
    // "Status: Id" and then "le\n", is kept in `partial_` and gets the time of the read that
    // completed it. Cutting at the newline byte before decoding keeps multi-byte characters whole.
    const double at = double(clock_.nsecsElapsed()) / 1e6;
    partial_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = partial_.indexOf('\n')) >= 0) {
        lines_.emplace_back(at, QString::fromUtf8(partial_.left(end)));
        partial_.remove(0, end + 1);
    }
}

// The search starts at the oldest line kept, so a line that arrived before the call is found too,
// with its original time.
std::optional<double> BridgeProcess::waitForLine(const QString &text, std::chrono::milliseconds limit)
{
    std::optional<double> found;
    waitUntil(
        [&] {
            for (const auto &[at, line] : lines_) {
                if (line.endsWith(text)) {
                    found = at;
                    return true;
                }
            }
            // The end of the bridge also ends the wait. `found` is then still empty, which is why
            // the result of waitUntil is not used.
            return !running();
        },
        limit);
    return found;
}

bool BridgeProcess::sawLine(const QString &text) const
{
    for (const auto &entry : lines_) {
        if (entry.second.contains(text))
            return true;
    }
    return false;
}

QString BridgeProcess::output() const
{
    QString text;
    for (const auto &entry : lines_)
        text += QStringLiteral("%1 ms  %2\n").arg(entry.first, 8, 'f', 1).arg(entry.second);
    return text;
}

// False means the bridge had to be killed; one that had already ended, for whatever reason, counts
// as stopped. The event loop runs during the wait, so a server in this process can still answer
// the bridge's last requests.
bool BridgeProcess::stop(std::chrono::milliseconds limit)
{
    if (!running())
        return true;
    process_.terminate();
    if (waitUntil([&] { return !running(); }, limit))
        return true;
    std::fprintf(stderr, "The bridge did not stop within %lld ms; killing it\n", qlonglong(limit.count()));
    process_.kill();
    process_.waitForFinished(5000);
    return false;
}

// The file lies in the temporary home and disappears with this object, so read it before then.
QString BridgeProcess::debugLogPath() const
{
    return home_.filePath(QStringLiteral("bridge-debug.log"));
}

QString BridgeProcess::stateFolder() const
{
    return home_.filePath(QStringLiteral("state"));
}

} // namespace bench
