// quillbeam-printer-emulator: raw-port receipt printers on local addresses for the demo; every job is
// written to a file of its own.

#include "listen_address.h"
#include "printer_emulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <cstdio>

// Checks the whole command line before it touches the disk or the network, then creates the
// folder, sets up one PrinterEmulator for all addresses and opens them. Returns 2 for a bad
// command line, 1 when the folder or an address cannot be had, and otherwise what the event loop
// returns.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbeam-printer-emulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Receipt printers on the raw printing port, for the demo."));
    parser.addHelpOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Address and port of one printer (repeatable), e.g. "
                                                         "127.0.0.2:9100; port 0 picks a free one."),
                                          QStringLiteral("HOST:PORT"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder that receives one file per job."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption statusOption(
        QStringLiteral("status"),
        QStringLiteral("What the printers answer to status requests (DLE EOT): ready (the default), paper-near-end, "
                       "paper-end, cover-open, offline, error, feeding (offline while paper is fed by the button), "
                       "recovering-error (error once, then ready), silent (no answer) or garbage (an echo)."),
        QStringLiteral("MODE"), QStringLiteral("ready"));
    const QCommandLineOption clientsOption(
        QStringLiteral("clients"),
        QStringLiteral("Connections served at a time on each address: many (the default), one-refusing (a second "
                       "is refused while one is open or just closed) or one-queueing (a second waits)."),
        QStringLiteral("LIMIT"), QStringLiteral("many"));
    const QCommandLineOption jamOption(
        QStringLiteral("jam-after"),
        QStringLiteral("Stop reading every connection once it has brought this many bytes (a jammed printer)."),
        QStringLiteral("BYTES"));
    parser.addOptions({listenOption, outOption, statusOption, clientsOption, jamOption});
    // For --help and for unknown options this call ends the process itself, so the code below sees
    // only command lines that parsed.
    parser.process(app);

    const QStringList listens = parser.values(listenOption);
    const QString out = parser.value(outOption);
    std::vector<ListenAddress> addresses;
    for (const QString &text : listens) {
        const auto address = ListenAddress::parse(text);
        if (!address) {
            // One malformed address discards those already parsed. The empty list then stands for
            // a bad --listen as well as for none at all, and both end in the usage message below.
            addresses.clear();
            break;
        }
        addresses.push_back(*address);
    }
    const std::optional<PrinterStatusMode> statusMode = statusModeFromName(parser.value(statusOption));
    const QString clients = parser.value(clientsOption);
    const std::optional<ClientLimit> clientLimit =
        clients == QLatin1String("many")           ? std::optional(ClientLimit::many)
        : clients == QLatin1String("one-refusing") ? std::optional(ClientLimit::oneRefusing)
        : clients == QLatin1String("one-queueing") ? std::optional(ClientLimit::oneQueueing)
                                                   : std::nullopt;
    // Starts as true because the conversion runs only when the option is given. "--jam-after abc"
    // turns it false and leads to the usage message; without the option the value is 0, which
    // isSet() later keeps from being taken for a threshold.
    bool jamValid = true;
    const qint64 jamAfter = parser.isSet(jamOption) ? parser.value(jamOption).toLongLong(&jamValid) : 0;
    if (addresses.empty() || out.isEmpty() || !statusMode || !clientLimit || !jamValid || jamAfter < 0) {
        std::fprintf(stderr, "Usage: quillbeam-printer-emulator --listen HOST:PORT [--listen HOST:PORT …] --out DIR "
                             "[--status MODE] [--clients LIMIT] [--jam-after BYTES]\n");
        return 2;
    }
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "Could not create %s\n", qPrintable(out));
        return 1;
    }

    PrinterEmulator printers;
    printers.setOutputDirectory(out);
    // Each job ends up in a file of its own, so keeping the bytes in memory as well would only
    // make a long run grow.
    printers.setKeepReceived(false);
    printers.setStatusMode(*statusMode);
    printers.setClientLimit(*clientLimit);
    if (parser.isSet(jamOption))
        printers.setJamAfterBytes(jamAfter);
    // Qt::endl flushes every line, so a program that reads this output through a pipe sees it at
    // once.
    printers.setLog([](const QString &line) { QTextStream(stdout) << line << Qt::endl; });
    for (const ListenAddress &address : addresses) {
        // A single failure ends the program, even when earlier addresses are already listening and
        // have been announced.
        if (!printers.listen(address.host, address.port)) {
            std::fprintf(stderr, "Could not listen on %s:%u\n", qPrintable(address.host.toString()),
                         unsigned(address.port));
            return 1;
        }
        // The port is asked back from the emulator, because for port 0 the number on the command
        // line is not the one in use.
        QTextStream(stdout) << "Printer listening on " << address.host.toString() << ':' << printers.port(address.host)
                            << Qt::endl;
    }
    return app.exec();
}
