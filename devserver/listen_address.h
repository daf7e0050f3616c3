#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

// A "HOST:PORT" given on a command line, as the test servers' executables take it.
struct ListenAddress {
    QHostAddress host;
    quint16 port = 0;

    // "127.0.0.1:0", "localhost:9100", "[::1]:80"; "localhost" means 127.0.0.1. Nullopt when the host is
    // not an address or the port is not a number from 0 to 65535.
    static std::optional<ListenAddress> parse(const QString &text);
};
