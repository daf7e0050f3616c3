// bench_many_bridges: N headless bridges (processes, each with its own folders) against one reference
// server on loopback, which goes away for a while (every bridge API call answered 503, push connections
// refused and cut) and comes back with its state. It prints when each bridge's first request succeeded after
// the return, per second and per 100 ms, how long until all were back, the requests the server saw during
// the outage, and how the poll waves after the return spread, beside the goals.
//
// Options: --bridges N (100), --outage-seconds S (60), --after-seconds S (150: how long to watch after
// the return), --settle-seconds S (15: all connected before the outage). Started as root it goes on as
// $QUILLBEAM_BENCH_USER (default nobody): the bridges run as an ordinary user.

#include "bench_support.h"
#include "bridge_process.h"

#include "devserver/dev_server.h"
#include "devserver/printer_emulator.h"
#include "devserver/realtime_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <vector>

using namespace bench;
using namespace std::chrono_literals;

namespace {

// A bridge API request as the server logged it, with the moment (ms since the bench began).
struct Request {
    double at = 0;
    int status = 0;
    std::optional<int> device;
    QString path;
};

// Started as root, the bench goes on as an ordinary user through setpriv; returns only when already one.
void becomeOrdinaryUser(char **argv)
{
    if (geteuid() != 0)
        return;
    const QByteArray user =
        qEnvironmentVariableIsEmpty("QUILLBEAM_BENCH_USER") ? QByteArray("nobody") : qgetenv("QUILLBEAM_BENCH_USER");
    const passwd *account = getpwnam(user.constData());
    if (!account) {
        std::fprintf(stderr, "There is no user %s to run the bridges as\n", user.constData());
        std::exit(1);
    }
    std::vector<QByteArray> words = {"setpriv",
                                     "--reuid=" + QByteArray::number(account->pw_uid),
                                     "--regid=" + QByteArray::number(account->pw_gid),
                                     "--clear-groups",
                                     "--inh-caps=-all",
                                     "--"};
    std::vector<char *> args;
    for (QByteArray &word : words)
        args.push_back(word.data());
    for (char **arg = argv; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    execvp("setpriv", args.data());
    std::perror("setpriv");
    std::exit(1);
}

// Counts of `times` (ms) per slot of `slotMs` from `from`, for slots in [from, to).
std::vector<int> perSlot(const std::vector<double> &times, double from, double to, double slotMs)
{
    std::vector<int> counts(static_cast<size_t>(std::max(0.0, (to - from) / slotMs)) + 1, 0);
    for (double t : times) {
        if (t < from || t >= to)
            continue;
        ++counts[static_cast<size_t>((t - from) / slotMs)];
    }
    return counts;
}

int peakOf(const std::vector<int> &counts)
{
    return counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
}

} // namespace

int main(int argc, char **argv)
{
    becomeOrdinaryUser(argv);
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int bridges = intOption(arguments, QStringLiteral("--bridges"), 100);
    const int outageSeconds = intOption(arguments, QStringLiteral("--outage-seconds"), 60);
    const int afterSeconds = intOption(arguments, QStringLiteral("--after-seconds"), 150);
    const int settleSeconds = intOption(arguments, QStringLiteral("--settle-seconds"), 15);

    QElapsedTimer clock;
    clock.start();
    const auto now = [&clock] { return double(clock.nsecsElapsed()) / 1e6; };
    std::vector<Request> requests;
    static const QRegularExpression logLine(
        QStringLiteral(R"(^[A-Z]+ (/api/bridge/\S+) (\d{3})(?: \(device (\d+)\))?)"));

    DevServerOptions options;
    options.log = [&](const QString &line) {
        const QRegularExpressionMatch match = logLine.match(line);
        if (!match.hasMatch())
            return;
        Request request;
        request.at = now();
        request.path = match.captured(1);
        request.status = match.captured(2).toInt();
        if (match.capturedLength(3) > 0)
            request.device = match.captured(3).toInt();
        requests.push_back(request);
    };
    DevServer server(options);
    RealtimeService realtime(server);
    QSet<QString> subscribedSockets;
    QObject::connect(&realtime, &RealtimeService::subscribed, &realtime,
                     [&](const QString &socket, const QString &) { subscribedSockets.insert(socket); });
    if (!server.start(QHostAddress::LocalHost, 0) || !realtime.start(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "The reference server could not listen on 127.0.0.1\n");
        return 1;
    }
    // One answering printer, so every bridge has a printer to pull for (nothing is queued: pulls come back empty).
    PrinterEmulator printer;
    printer.setKeepReceived(false);
    const QHostAddress printerAddress(QStringLiteral("127.0.86.1"));
    if (!printer.listen(printerAddress, 9100)) {
        std::fprintf(stderr, "The printer emulator could not listen on 127.0.86.1:9100\n");
        return 1;
    }
    DevPrinter counter;
    counter.id = 1;
    counter.name = QStringLiteral("Bench counter");
    counter.ip = printerAddress.toString();
    server.state().addPrinter(counter);

    printHeading(
        QStringLiteral("Many bridges: %1 headless bridges, an outage of %2 s").arg(bridges).arg(outageSeconds));
    printInfo(QStringLiteral("User"), QStringLiteral("uid %1").arg(geteuid()));
    std::vector<std::unique_ptr<BridgeProcess>> fleet;
    for (int i = 0; i < bridges; ++i) {
        fleet.push_back(std::make_unique<BridgeProcess>());
        if (!fleet.back()->pair(server.url(), server.state().pairingCodes.issue()))
            return 1;
    }
    for (const auto &bridge : fleet) {
        if (!bridge->startHeadless())
            return 1;
        spin(20ms);
    }
    const bool allIdle = waitUntil(
        [&] {
            return std::all_of(fleet.begin(), fleet.end(),
                               [](const auto &bridge) { return bridge->sawLine(QStringLiteral("Status: Idle")); });
        },
        120s);
    waitUntil([&] { return subscribedSockets.size() >= qsizetype(bridges); }, 60s);
    printInfo(
        QStringLiteral("Before the outage"),
        QStringLiteral("%1 idle, %2 connected to push").arg(allIdle ? bridges : -1).arg(subscribedSockets.size()));
    spin(std::chrono::seconds(settleSeconds));

    // The outage.
    const double outageAt = now();
    server.state().outage.begin(std::chrono::seconds(outageSeconds));
    waitUntil([&] { return !server.state().outage.isActive(); }, std::chrono::seconds(outageSeconds + 10));
    const double returnAt = now();
    subscribedSockets.clear();
    spin(std::chrono::seconds(afterSeconds));
    const double endAt = now();

    // During the outage.
    std::vector<double> outageRequests;
    for (const Request &r : requests) {
        if (r.at >= outageAt && r.at < returnAt)
            outageRequests.push_back(r.at);
    }
    const std::vector<int> outagePerSecond = perSlot(outageRequests, outageAt, returnAt, 1000);
    printHeading(QStringLiteral("During the outage"));
    printInfo(QStringLiteral("Requests the server saw"),
              QStringLiteral("%1 in %2 s, %3/s on average, at most %4 in one second")
                  .arg(outageRequests.size())
                  .arg(outageSeconds)
                  .arg(double(outageRequests.size()) / outageSeconds, 0, 'f', 1)
                  .arg(peakOf(outagePerSecond)));
    QStringList outageRow;
    for (int n : outagePerSecond)
        outageRow << QString::number(n);
    printInfo(QStringLiteral("Per second"), outageRow.join(QLatin1Char(' ')));

    // The first successful request of each bridge after the return.
    std::map<int, double> firstBack;
    for (const Request &r : requests) {
        if (r.at >= returnAt && r.device && r.status >= 200 && r.status < 300 && !firstBack.contains(*r.device))
            firstBack[*r.device] = r.at - returnAt;
    }
    std::vector<double> backTimes;
    for (const auto &[_, at] : firstBack)
        backTimes.push_back(at);
    std::sort(backTimes.begin(), backTimes.end());
    const std::vector<int> backPerSecond = perSlot(backTimes, 0, afterSeconds * 1000.0, 1000);
    const std::vector<int> backPer100ms = perSlot(backTimes, 0, afterSeconds * 1000.0, 100);
    printHeading(QStringLiteral("After the return: each bridge's first successful request"));
    int lastSecond = backTimes.empty() ? 0 : int(backTimes.back() / 1000);
    for (int second = 0; second <= lastSecond; ++second) {
        const int n = backPerSecond[size_t(second)];
        std::printf("  +%3d s  %3d  %s\n", second, n, QByteArray(n, '#').constData());
    }
    const int allowedPerSecond = std::max(1, bridges / 10);
    const int allowedPer100ms = std::max(1, bridges / 20);
    printFigure(QStringLiteral("Bridges back"), QStringLiteral("%1 of %2").arg(backTimes.size()).arg(bridges),
                QStringLiteral("all"), int(backTimes.size()) == bridges);
    printFigure(QStringLiteral("Peak per second"), QString::number(peakOf(backPerSecond)),
                QStringLiteral("≤ %1").arg(allowedPerSecond), peakOf(backPerSecond) <= allowedPerSecond);
    printFigure(QStringLiteral("Peak per 100 ms"), QString::number(peakOf(backPer100ms)),
                QStringLiteral("≤ %1").arg(allowedPer100ms), peakOf(backPer100ms) <= allowedPer100ms);
    const double allBack = backTimes.empty() ? -1 : backTimes.back() / 1000;
    printFigure(QStringLiteral("All back after"), QStringLiteral("%1 s").arg(allBack, 0, 'f', 1),
                QStringLiteral("≤ 60 s"), int(backTimes.size()) == bridges && allBack <= 60);
    printInfo(QStringLiteral("Push connected again"),
              QStringLiteral("%1 of %2 by the end").arg(subscribedSockets.size()).arg(bridges));

    // The poll waves after the return: from +30 s (every bridge back on push by then, polling every 120 s)
    // to the end, every request and the pulls alone.
    const double wavesFrom = returnAt + 30000;
    std::vector<double> later;
    std::vector<double> pulls;
    for (const Request &r : requests) {
        if (r.at < wavesFrom || r.at >= endAt)
            continue;
        later.push_back(r.at);
        if (r.path == QStringLiteral("/api/bridge/print/pull"))
            pulls.push_back(r.at);
    }
    printHeading(QStringLiteral("Poll waves from +30 s to +%1 s after the return").arg(afterSeconds));
    for (const auto &[name, times] :
         {std::pair{QStringLiteral("Requests"), later}, std::pair{QStringLiteral("Pulls"), pulls}}) {
        const std::vector<int> perSecond = perSlot(times, wavesFrom, endAt, 1000);
        const std::vector<int> per100ms = perSlot(times, wavesFrom, endAt, 100);
        const auto busy = std::count_if(perSecond.begin(), perSecond.end(), [](int n) { return n > 0; });
        printInfo(name, QStringLiteral("%1, in %2 of %3 seconds").arg(times.size()).arg(busy).arg(perSecond.size()));
        printFigure(name + QStringLiteral(": peak per second"), QString::number(peakOf(perSecond)),
                    QStringLiteral("≤ %1").arg(allowedPerSecond), peakOf(perSecond) <= allowedPerSecond);
        printFigure(name + QStringLiteral(": peak per 100 ms"), QString::number(peakOf(per100ms)),
                    QStringLiteral("≤ %1").arg(allowedPer100ms), peakOf(per100ms) <= allowedPer100ms);
    }
    QStringList pullRow;
    for (int n : perSlot(pulls, wavesFrom, endAt, 1000))
        pullRow << QString::number(n);
    printInfo(QStringLiteral("Pulls per second"), pullRow.join(QLatin1Char(' ')));
    std::fflush(stdout);

    for (const auto &bridge : fleet)
        bridge->stop(5s);
    return 0;
}
