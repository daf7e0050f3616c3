// quillbeam-printer-emulator: raw-port receipt printers on local addresses for the demo; every job is
// written to a file of its own.

#include "listen_address.h"
#include "printer_emulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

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
    parser.process(app);

    const QStringList listens = parser.values(listenOption);
    const QString out = parser.value(outOption);
    std::vector<ListenAddress> addresses;
    for (const QString &text : listens) {
        const auto address = ListenAddress::parse(text);
        if (!address) {
            addresses.clear();
            break;
        }
        addresses.push_back(*address);
    }
    const std::optional<PrinterStatusMode> statusMode = statusModeFromName(parser.value(statusOption));
    // The limit is looked up as an entry of this table rather than carried in a std::optional: GCC 12 at -O2
    // takes the optional's value for possibly unset even behind the check below (-Wmaybe-uninitialized).
    const QString clients = parser.value(clientsOption);
    static constexpr std::pair<QLatin1String, ClientLimit> clientLimitNames[] = {
        {QLatin1String("many"), ClientLimit::many},
        {QLatin1String("one-refusing"), ClientLimit::oneRefusing},
        {QLatin1String("one-queueing"), ClientLimit::oneQueueing},
    };
    const auto clientLimit = std::find_if(std::begin(clientLimitNames), std::end(clientLimitNames),
                                          [&clients](const auto &entry) { return clients == entry.first; });
    const bool clientsValid = clientLimit != std::end(clientLimitNames);
    bool jamValid = true;
    const qint64 jamAfter = parser.isSet(jamOption) ? parser.value(jamOption).toLongLong(&jamValid) : 0;
    if (addresses.empty() || out.isEmpty() || !statusMode || !clientsValid || !jamValid || jamAfter < 0) {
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
    printers.setKeepReceived(false);
    printers.setStatusMode(*statusMode);
    printers.setClientLimit(clientLimit->second);
    if (parser.isSet(jamOption))
        printers.setJamAfterBytes(jamAfter);
    printers.setLog([](const QString &line) { QTextStream(stdout) << line << Qt::endl; });
    for (const ListenAddress &address : addresses) {
        if (!printers.listen(address.host, address.port)) {
            std::fprintf(stderr, "Could not listen on %s:%u\n", qPrintable(address.host.toString()),
                         unsigned(address.port));
            return 1;
        }
        QTextStream(stdout) << "Printer listening on " << address.host.toString() << ':' << printers.port(address.host)
                            << Qt::endl;
    }
    return app.exec();
}
