#pragma once

// The business side of a benchmark, in the benchmark's own process: the reference server with its push
// service, and one receipt printer emulator on port 9100 that the server lists as printer 1.

#include "devserver/dev_server.h"
#include "devserver/printer_emulator.h"
#include "devserver/realtime_service.h"

#include <QHostAddress>
#include <QSet>

#include <memory>

namespace bench {

class BusinessSide {
public:
    static constexpr int printerId = 1;
    static constexpr quint16 printerPort = 9100; // the port the bridge prints to

    explicit BusinessSide(QHostAddress printerAddress);

    // Starts the server, the push service and the printer on loopback; prints why and returns false when
    // something cannot listen.
    bool start();

    DevServer &server() { return *server_; }
    DevServerState &state() { return server_->state(); }
    RealtimeService &realtime() { return *realtime_; }
    PrinterEmulator &printer() { return printer_; }
    const QHostAddress &printerAddress() const { return printerAddress_; }

    // Sockets that have subscribed to a channel of the push service so far.
    const QSet<QString> &subscribedSockets() const { return subscribed_; }

private:
    QHostAddress printerAddress_;
    std::unique_ptr<DevServer> server_;
    std::unique_ptr<RealtimeService> realtime_;
    PrinterEmulator printer_;
    QSet<QString> subscribed_;
};

} // namespace bench
