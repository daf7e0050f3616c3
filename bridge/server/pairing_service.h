#pragma once

#include "bridge/models/pairing_result.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

// Turns a one-time pairing code into a stored device credential, and finds the code in a pairing link.
class PairingService {
public:
    using Redeem = std::function<QCoro::Task<PairingResult>(QString code, QString deviceName, QString serverUrl)>;

    // Without `redeem`, codes are redeemed with the business server's bridge API.
    explicit PairingService(Redeem redeem = {});

    // The device name the server recorded. Raises BridgeApiException, or the error of a store that could not
    // keep the result (SecureStoreError, PreferencesError); nothing is changed on failure.
    QCoro::Task<QString> pair(QString code, QString deviceName, QString serverUrl) const;

    // What is wrong with a server address that names a scheme other than https or http, for the user;
    // nothing for any other address.
    static std::optional<QString> serverAddressProblem(const QString &serverUrl);

    // The code of a "quillbeam://pair?code=…" link in upper case, or nothing.
    static std::optional<QString> codeFromDeepLink(const std::optional<QString> &link);

private:
    Redeem redeem_;
};
