// How long one reachability probe takes for 1, 16, 64 and 256 printers on loopback addresses, and how that
// compares with one printer.
//
// Answering printers are listening sockets; silent ones are printer emulators in their `silent`
// behaviour: a listener whose accept queue is full, so the kernel ignores connection requests the way a
// powered-off printer on the LAN does. (An address nothing listens on is not silent on loopback: the
// kernel refuses the connection at once.) The printers live on a thread of their own.
//
//   bench_probe_time [--timeout-ms 900] [--repeats 31] [--answering-only]
// --answering-only skips the silent printers and their set-up, for a quick try or a profile.

#include "bench_support.h"

#include "bridge/core/scheduler.h"
#include "bridge/network/network_monitor.h"
#include "bridge/network/network_snapshot.h"
#include "bridge/printing/reachability_probe.h"
#include "devserver/printer_emulator.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxPrinters = 256;
const int kSizes[] = {1, 16, 64, 256};

// The printers, on a thread of their own. An answering printer is a listening QTcpServer that does not
// accept: the kernel completes the handshake, which is all a probe waits for, and the printer's side costs
// this process nothing while a probe is measured. `drain` takes the finished connections out of the
// accept queues between measurements.
class PrinterFarm {
public:
    PrinterFarm()
    {
        thread_.start();
        context_.moveToThread(&thread_);
    }
    ~PrinterFarm()
    {
        run([this] {
            answering_.clear();
            silent_.reset();
            // Back to the main thread, so the destructor can take it home before the thread ends.
            context_.moveToThread(QCoreApplication::instance()->thread());
        });
        thread_.quit();
        thread_.wait();
    }

    // Answering printers at 127.77.1.x and 127.77.2.x, silent ones at 127.77.3.x, all on one port.
    bool start(int answering, int silent)
    {
        bool ok = true;
        run([&] {
            for (int i = 0; i < answering && ok; ++i) {
                auto server = std::make_unique<QTcpServer>();
                server->setListenBacklogSize(kAcceptQueue);
                ok = server->listen(answeringAddress(i), port_);
                server->pauseAccepting();
                port_ = server->serverPort();
                answering_.push_back(std::move(server));
            }
            silent_ = std::make_unique<PrinterEmulator>();
            silent_->setBehaviour(PrinterBehaviour::silent);
            for (int i = 0; i < silent && ok; ++i)
                ok = silent_->listen(silentAddress(i), port_);
        });
        return ok;
    }

    void drain()
    {
        run([this] {
            for (const auto &server : answering_) {
                int connection = -1;
                while ((connection = ::accept4(int(server->socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
                    ::close(connection);
            }
        });
    }

    quint16 port() const { return port_; }
    static QHostAddress answeringAddress(int i)
    {
        return QHostAddress(QStringLiteral("127.77.%1.%2").arg(1 + i / 200).arg(1 + i % 200));
    }
    static QHostAddress silentAddress(int i) { return QHostAddress(QStringLiteral("127.77.3.%1").arg(1 + i)); }

private:
    // Room for every connection of one series of probes (the kernel caps it at net.core.somaxconn).
    static constexpr int kAcceptQueue = 4096;

    template<typename F>
    void run(F &&work)
    {
        QMetaObject::invokeMethod(&context_, std::forward<F>(work), Qt::BlockingQueuedConnection);
    }

    QThread thread_;
    QObject context_;
    std::vector<std::unique_ptr<QTcpServer>> answering_;
    std::unique_ptr<PrinterEmulator> silent_;
    quint16 port_ = 0;
};

BridgePrinter printerAt(qint64 id, const QHostAddress &address)
{
    BridgePrinter printer;
    printer.id = id;
    printer.name = QStringLiteral("Printer %1").arg(id);
    printer.ip = address.toString();
    return printer;
}

struct Run {
    double milliseconds = 0;
    int wrong = 0; // printers whose outcome was not the expected one
};

// One probe of `answering` answering and `silent` silent printers.
Run probeOnce(ReachabilityProbe &probe, int answering, int silent)
{
    QList<BridgePrinter> printers;
    for (int i = 0; i < answering; ++i)
        printers.append(printerAt(i + 1, PrinterFarm::answeringAddress(i)));
    for (int i = 0; i < silent; ++i)
        printers.append(printerAt(1000 + i, PrinterFarm::silentAddress(i)));

    QElapsedTimer clock;
    clock.start();
    const QList<BridgePrinter> probed = QCoro::waitFor(probe.probe(printers));
    Run run;
    run.milliseconds = double(clock.nsecsElapsed()) / 1e6;
    for (const BridgePrinter &printer : probed) {
        if (printer.reachable != (printer.id < 1000))
            ++run.wrong;
    }
    return run;
}

Summary measure(PrinterFarm &farm, ReachabilityProbe &probe, int answering, int silent, int repeats, int &wrong)
{
    farm.drain();
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const Run run = probeOnce(probe, answering, silent);
        times.push_back(run.milliseconds);
        wrong += run.wrong;
    }
    return summarise(times);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const auto timeout = std::chrono::milliseconds(
        intOption(arguments, QStringLiteral("--timeout-ms"), int(ReachabilityProbe::defaultTimeout.count())));
    const int repeats = intOption(arguments, QStringLiteral("--repeats"), 31);
    const int silentRepeats = std::max(3, repeats / 3);
    const bool answeringOnly = arguments.contains(QStringLiteral("--answering-only"));
    const int silentPrinters = answeringOnly ? 0 : kMaxPrinters / 2;

    printHeading(QStringLiteral("Probe time: ReachabilityProbe::probe on loopback printers"));
    std::printf("  Setting up %d answering and %d silent printers (a silent one takes about 0.1 s)…\n", kMaxPrinters,
                silentPrinters);
    std::fflush(stdout);
    PrinterFarm farm;
    if (!farm.start(kMaxPrinters, silentPrinters)) {
        std::fprintf(stderr, "Could not listen on the loopback printer addresses (127.77.1-3.x)\n");
        return 1;
    }

    const QStringList local = QCoro::waitFor(NetworkMonitor::readLocalIPv4Addresses(Scheduler::system()));
    QStringList privateOthers;
    for (const QString &address : local) {
        if (NetworkSnapshot::isPrivateV4(address))
            privateOthers << address;
    }
    printInfo(QStringLiteral("printer port"), QString::number(farm.port()));
    printInfo(QStringLiteral("connect time-out"), millis(double(timeout.count())));
    printInfo(QStringLiteral("local IPv4 addresses (loopback left out)"),
              local.isEmpty() ? QStringLiteral("none") : local.join(QLatin1Char(' ')));
    // The printers are in 127.77.x.0/24, where no local address is: the first wave is the unbound attempt
    // alone, the second one attempt from each private local address.
    printInfo(QStringLiteral("attempts in the second wave"), QString::number(privateOthers.size()));
    const int waves = privateOthers.isEmpty() ? 1 : 2;
    printInfo(QStringLiteral("repeats (answering / silent, mixed)"),
              QStringLiteral("%1 / %2").arg(repeats).arg(silentRepeats));

    ReachabilityProbe probe(timeout, farm.port(), Scheduler::system());
    int wrong = 0;
    // A first probe loads what every later one finds loaded (interface list, socket engine).
    probeOnce(probe, 1, 0);

    std::printf("\n  All printers answering (median):\n");
    double one = 0;
    double lastAnswering = 0;
    bool answeringMet = true;
    for (const int n : kSizes) {
        const Summary s = measure(farm, probe, n, 0, repeats, wrong);
        if (n == 1)
            one = s.median;
        const double ratio = s.median / one;
        const bool met = ratio <= 1.2;
        answeringMet = answeringMet && met;
        printFigure(QStringLiteral("%1 answering: %2, ratio to 1").arg(n, 3).arg(millis(s.median)),
                    QStringLiteral("%1×").arg(ratio, 0, 'f', 2), QStringLiteral("≤ 1.2×"), met);
        if (n == kMaxPrinters)
            lastAnswering = s.median;
    }
    // On loopback a connection opens within the connect call itself: nothing is waited for, so what
    // more printers add is the work of each attempt.
    printInfo(QStringLiteral("added per printer (256 vs 1)"),
              QStringLiteral("%1 µs").arg((lastAnswering - one) * 1000.0 / (kMaxPrinters - 1), 0, 'f', 0));

    if (answeringOnly) {
        std::printf("\n  Probe time: answering %s%s\n", verdict(answeringMet), wrong ? ", with wrong outcomes" : "");
        return 0;
    }

    // Two waves of the time-out, with room for timers firing late and the event loop's own work.
    const double silentBound = 2.0 * double(timeout.count()) + 50.0;
    std::printf("\n  Half answering, half silent (median; 1 printer: a single silent one):\n");
    bool silentMet = true;
    for (const int n : kSizes) {
        const int silent = n == 1 ? 1 : n / 2;
        const Summary s = measure(farm, probe, n - silent, silent, silentRepeats, wrong);
        const bool met = s.max <= silentBound;
        silentMet = silentMet && met;
        printFigure(QStringLiteral("%1 printers (%2 silent), max %3").arg(n, 3).arg(silent).arg(millis(s.max)),
                    millis(s.median), QStringLiteral("max ≤ 2 × %1 + 50 ms").arg(timeout.count()), met);
    }
    printInfo(QStringLiteral("waves a silent printer costs here"),
              QStringLiteral("%1 × %2").arg(waves).arg(millis(double(timeout.count()))));
    if (wrong > 0)
        std::printf("  WRONG OUTCOMES: %d printer results were not the expected reachable/unreachable\n", wrong);

    std::printf("\n  Probe time: answering %s, silent %s%s\n", verdict(answeringMet), verdict(silentMet),
                wrong ? ", with wrong outcomes" : "");
    return 0;
}
