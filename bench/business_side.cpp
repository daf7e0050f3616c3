/*
 * Hosts the server, its push service and a printer emulator in the calling process, and collects
 * the ids of sockets that subscribe. The constructor only builds and connects them; start then
 * opens the listeners one after another and gives up at the first failure.
 */
#include "business_side.h"

#include <cstdio>

namespace bench {

namespace {

DevServerOptions quietOptions()
{
    DevServerOptions options;
    // A line per claim and acknowledgement would bury the figures.
    options.log = [](const QString &) {};
    return options;
}

} // namespace

BusinessSide::BusinessSide(QHostAddress printerAddress)
    : printerAddress_(std::move(printerAddress)), server_(std::make_unique<DevServer>(quietOptions()))
{
    realtime_ = std::make_unique<RealtimeService>(*server_);
    // Connected before anything listens, so no subscription is missed. Ids are not removed when a
    // socket goes away.
    QObject::connect(realtime_.get(), &RealtimeService::subscribed, realtime_.get(),
                     [this](const QString &socketId, const QString &) { subscribed_.insert(socketId); });
}

bool BusinessSide::start()
{
    // Port 0 lets the system pick a free one.
    if (!server_->start(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "The reference server could not listen on 127.0.0.1\n");
        return false;
    }
    if (!realtime_->start(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "The push service could not listen on 127.0.0.1\n");
        return false;
    }
    // Probes leave empty connections behind; only jobs matter here, so finished ones are not kept.
    printer_.setKeepReceived(false);
    if (!printer_.listen(printerAddress_, printerPort)) {
        std::fprintf(stderr, "The printer emulator could not listen on %s:%d\n", qPrintable(printerAddress_.toString()),
                     int(printerPort));
        return false;
    }
    DevPrinter printer;
    printer.id = printerId;
    printer.name = QStringLiteral("Bench counter");
    printer.ip = printerAddress_.toString();
    // Added last, so the server lists the printer only once it is listening.
    state().addPrinter(printer);
    return true;
}

} // namespace bench
