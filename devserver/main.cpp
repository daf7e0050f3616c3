// quillbeam-devserver: runs the reference business server and its push service until interrupted, for the
// demo, conformance tests and benchmarks.

#include "dev_server.h"
#include "http_exchange.h"
#include "listen_address.h"
#include "realtime_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The push service's signing secret comes from the environment rather than the command line, where every
// user of the machine could read it.
constexpr char kSecretVariable[] = "QUILLBEAM_REALTIME_SECRET";

} // namespace

// Everything that can be checked from the arguments is checked before a socket is opened. The exit
// status tells a calling script what went wrong: 2 for a refused argument or an unusable
// certificate or key, 1 for an address that could not be listened on, otherwise what the event
// loop returns.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbeam-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Reference business server for QuillBeam Bridge (HTTP, or HTTPS with --tls-cert), with its "
                       "push service (WebSocket). The push service signs with $%1 when set, else with a random secret.")
            .arg(QLatin1String(kSecretVariable)));
    parser.addHelpOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Address and port to listen on; port 0 picks a free one."),
                                          QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption realtimeOption(QStringLiteral("realtime-listen"),
                                            QStringLiteral("Address and port of the push service; by default a "
                                                           "free port on the --listen host."),
                                            QStringLiteral("HOST:PORT"));
    // The default comes from a default-constructed RealtimeOptions, so the help text and the
    // service cannot drift apart.
    const QCommandLineOption realtimeKeyOption(QStringLiteral("realtime-key"),
                                               QStringLiteral("Application key of the push service."),
                                               QStringLiteral("KEY"), RealtimeOptions().key);
    const QCommandLineOption noRealtimeOption(QStringLiteral("no-realtime"),
                                              QStringLiteral("Run without the push service."));
    const QCommandLineOption leaseOption(QStringLiteral("lease-seconds"),
                                         QStringLiteral("How long a claimed job waits for its acknowledgement."),
                                         QStringLiteral("SECONDS"), QStringLiteral("120"));
    const QCommandLineOption handBackOption(QStringLiteral("hand-back-seconds"),
                                            QStringLiteral("How long a job handed back as unreachable is kept "
                                                           "from the device that handed it back."),
                                            QStringLiteral("SECONDS"), QStringLiteral("60"));
    const QCommandLineOption remoteAdminOption(QStringLiteral("allow-remote-admin"),
                                               QStringLiteral("Take admin calls (codes, printers, jobs, faults) from "
                                                              "other computers too, not only from this one."));
    const QCommandLineOption tlsCertificateOption(
        QStringLiteral("tls-cert"), QStringLiteral("Serve https and wss with this PEM certificate (with --tls-key)."),
        QStringLiteral("FILE"));
    const QCommandLineOption tlsKeyOption(QStringLiteral("tls-key"),
                                          QStringLiteral("The unencrypted PEM private key of --tls-cert."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption advertiseOption(
        QStringLiteral("realtime-advertise"),
        QStringLiteral("Scheme, host and port sessions name for the push service (e.g. wss://127.0.0.1:8443), "
                       "when devices reach it through a front of its own."),
        QStringLiteral("URL"));
    const QCommandLineOption faultOption(
        QStringLiteral("fault"),
        QStringLiteral("Put a fault on from the start, as POST /admin/faults does (repeatable), e.g. "
                       "'{\"path\":\"/api/bridge/print/jobs/*/ack\",\"status\":503,\"for_ms\":20000}'."),
        QStringLiteral("JSON"));
    parser.addOptions({listenOption, realtimeOption, realtimeKeyOption, noRealtimeOption, leaseOption, handBackOption,
                       remoteAdminOption, tlsCertificateOption, tlsKeyOption, advertiseOption, faultOption});
    // With --help or an unknown option this call ends the process itself, so nothing below runs.
    parser.process(app);

    const auto listen = ListenAddress::parse(parser.value(listenOption));
    const auto realtimeListen =
        parser.isSet(realtimeOption)
            ? ListenAddress::parse(parser.value(realtimeOption))
            : (listen ? std::optional<ListenAddress>(ListenAddress{listen->host, 0}) : std::nullopt);
    const QString realtimeKey = parser.value(realtimeKeyOption);
    bool leaseOk = false;
    bool handBackOk = false;
    // A failed conversion returns 0, which --hand-back-seconds accepts as a real value, so only
    // the flag can tell "abc" from "0".
    const int leaseSeconds = parser.value(leaseOption).toInt(&leaseOk);
    const int handBackSeconds = parser.value(handBackOption).toInt(&handBackOk);
    const QUrl advertised(parser.value(advertiseOption), QUrl::StrictMode);
    const bool advertisedOk = !parser.isSet(advertiseOption) ||
                              (advertised.isValid() && !advertised.host().isEmpty() && advertised.port() > 0);
    std::vector<Fault> faults;
    bool faultsOk = true;
    // A bad fault does not stop the loop: each one is reported on its own line before the usage
    // text, so several mistakes show up in one run.
    for (const QString &text : parser.values(faultOption)) {
        try {
            // Broken JSON and a well-formed fault that is rejected throw different types, hence
            // the two handlers. Neither exception may leave the loop, since nothing further out
            // catches it.
            faults.push_back(Fault::fromJson(nlohmann::json::parse(text.toStdString())));
        } catch (const nlohmann::json::exception &) {
            std::fprintf(stderr, "--fault needs a JSON object: %s\n", qPrintable(text));
            faultsOk = false;
        } catch (const HttpError &error) {
            std::fprintf(stderr, "--fault %s: %s\n", qPrintable(text), qPrintable(error.message));
            faultsOk = false;
        }
    }
    // The code below dereferences both addresses without looking again, so this check has to come
    // first. The certificate and key must be given together or not at all, which the equality
    // expresses. The push service's address and key are checked even with --no-realtime.
    const bool valid = listen && realtimeListen && !realtimeKey.isEmpty() && leaseOk && leaseSeconds >= 1 &&
                       handBackOk && handBackSeconds >= 0 &&
                       parser.isSet(tlsCertificateOption) == parser.isSet(tlsKeyOption) && advertisedOk && faultsOk;
    if (!valid) {
        std::fprintf(stderr, "Usage: quillbeam-devserver --listen HOST:PORT [--realtime-listen HOST:PORT] "
                             "[--realtime-key KEY] [--no-realtime] [--lease-seconds N] [--hand-back-seconds N] "
                             "[--allow-remote-admin] [--tls-cert FILE --tls-key FILE] "
                             "[--realtime-advertise SCHEME://HOST:PORT] [--fault JSON]...\n");
        return 2;
    }

    // Loaded once and handed to both servers, so they present the same identity. It stays empty
    // without --tls-cert.
    std::optional<TlsIdentity> tls;
    if (parser.isSet(tlsCertificateOption)) {
        QString error;
        tls = TlsIdentity::load(parser.value(tlsCertificateOption), parser.value(tlsKeyOption), &error);
        if (!tls) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
    }

    DevServerOptions options;
    options.tls = tls;
    options.claimLease = std::chrono::seconds(leaseSeconds);
    options.handBackWindow = std::chrono::seconds(handBackSeconds);
    options.allowRemoteAdmin = parser.isSet(remoteAdminOption);
    // Log lines go to stderr, which leaves stdout to the address lines a calling script may read.
    options.log = [](const QString &line) { QTextStream(stderr) << line << Qt::endl; };
    DevServer server(options);
    if (!server.start(listen->host, listen->port)) {
        std::fprintf(stderr, "Could not listen on %s\n", qPrintable(parser.value(listenOption)));
        return 1;
    }
    // The faults are put on before the address is printed, so a script that waits for that line
    // finds them already in force.
    for (Fault &fault : faults) {
        // Logged before the next statement, because the move may leave the path empty.
        server.state().log(QStringLiteral("Fault injected for %1").arg(fault.path));
        server.state().faults.add(std::move(fault), server.state().scheduler().now());
    }
    // Printed only once listening has succeeded. Qt::endl flushes, so a reader at the other end of
    // a pipe gets the line at once.
    QTextStream(stdout) << "Listening on " << server.url().toString() << Qt::endl;

    // Declared after the server it is built on, so it is destroyed first on every return. It stays
    // null with --no-realtime, and must live out here rather than inside the block to last through
    // the event loop.
    std::unique_ptr<RealtimeService> realtime;
    if (!parser.isSet(noRealtimeOption)) {
        RealtimeOptions realtimeOptions;
        realtimeOptions.key = realtimeKey;
        realtimeOptions.secret = qgetenv(kSecretVariable);
        realtimeOptions.tls = tls;
        // Set only when the option was given; otherwise the field keeps its own default instead of
        // receiving an empty URL.
        if (parser.isSet(advertiseOption))
            realtimeOptions.advertised = advertised;
        realtime = std::make_unique<RealtimeService>(server, realtimeOptions);
        // A push service that cannot listen ends the whole program, although the HTTP address has
        // already been printed. A script that needs both should wait for the "Realtime on" line as
        // well.
        if (!realtime->start(realtimeListen->host, realtimeListen->port)) {
            std::fprintf(stderr, "Could not listen on %s for the push service\n",
                         qPrintable(realtimeListen->host.toString()));
            return 1;
        }
        QTextStream(stdout) << "Realtime on " << realtime->url().toString() << "/app/" << realtime->key() << Qt::endl;
    }
    return app.exec();
}
