// quillbeam-devserver: runs the reference business server until interrupted, for the demo and benchmarks.

#include "dev_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbeam-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Reference business server for QuillBeam Bridge (plain HTTP)."));
    parser.addHelpOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Address and port to listen on; port 0 picks a free one."),
                                          QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption leaseOption(QStringLiteral("lease-seconds"),
                                         QStringLiteral("How long a claimed job waits for its acknowledgement."),
                                         QStringLiteral("SECONDS"), QStringLiteral("120"));
    const QCommandLineOption handBackOption(QStringLiteral("hand-back-seconds"),
                                            QStringLiteral("How long a job handed back as unreachable is kept "
                                                           "from the device that handed it back."),
                                            QStringLiteral("SECONDS"), QStringLiteral("60"));
    parser.addOptions({listenOption, leaseOption, handBackOption});
    parser.process(app);

    const QString listen = parser.value(listenOption);
    const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = colon < 0 ? 0 : listen.mid(colon + 1).toUInt(&portOk);
    QString host = colon < 0 ? listen : listen.left(colon);
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    const QHostAddress address(host);
    bool leaseOk = false;
    bool handBackOk = false;
    const int leaseSeconds = parser.value(leaseOption).toInt(&leaseOk);
    const int handBackSeconds = parser.value(handBackOption).toInt(&handBackOk);
    const bool valid = !address.isNull() && portOk && port <= 65535 && leaseOk && leaseSeconds >= 1 && handBackOk
                       && handBackSeconds >= 0;
    if (!valid) {
        std::fprintf(stderr, "Usage: quillbeam-devserver --listen HOST:PORT [--lease-seconds N] "
                             "[--hand-back-seconds N]\n");
        return 2;
    }

    DevServerOptions options;
    options.claimLease = std::chrono::seconds(leaseSeconds);
    options.handBackWindow = std::chrono::seconds(handBackSeconds);
    options.log = [](const QString &line) {
        QTextStream(stderr) << line << Qt::endl;
    };
    DevServer server(options);
    if (!server.start(address, quint16(port))) {
        std::fprintf(stderr, "Could not listen on %s\n", qPrintable(listen));
        return 1;
    }
    QTextStream(stdout) << "Listening on " << server.url().toString() << Qt::endl;
    return app.exec();
}
