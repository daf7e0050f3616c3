#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

// The pairing this computer holds, as the commands read it from the settings.
struct StoredPairing {
    QString serverUrl;
    QString token;
    // Why the credential could not be read (a locked keyring, say); a store that could not be read is not
    // "not paired". Empty when it was read.
    std::optional<QString> unreadable;
};

QCoro::Task<StoredPairing> readStoredPairing();
