#pragma once

#include <QString>

#include <utility>

// The outcome of redeeming a pairing code.
class PairingResult {
public:
    PairingResult() = default; // empty, for code that needs a value before the result (QCoro::waitFor)
    PairingResult(QString token_, QString deviceName_) : token(std::move(token_)), deviceName(std::move(deviceName_)) {}

    QString token;      // "" when the answer had none
    QString deviceName; // the name the server recorded, or the requested one
};
