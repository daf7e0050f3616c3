#pragma once

#include "bridge/core/scheduler.h"

#include <QHash>
#include <QString>

#include <memory>

// One-time pairing codes handed out by the back office: each works once and only for a short while.
class PairingCodes {
public:
    PairingCodes(std::shared_ptr<Scheduler> scheduler, Duration lifetime);

    // A new code: 8 upper-case letters and digits, different from every code still open.
    QString issue();
    // Uses the code up. False for a code that is unknown, already used or expired.
    bool redeem(const QString &code);

private:
    void _forgetExpired();

    std::shared_ptr<Scheduler> scheduler_;
    Duration lifetime_;
    QHash<QString, QDateTime> expiresAt_;
};
