#pragma once

#include <QString>

// The outcome of redeeming a pairing code.
class PairingResult {
public:
    PairingResult(QString token, QString deviceName) : token(std::move(token)), deviceName(std::move(deviceName)) {}

    QString token;      // "" when the answer had none
    QString deviceName; // the name the server recorded, or the requested one
};
