#pragma once

#include "bridge/core/scheduler.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

// One-time pairing codes handed out by the back office: each works once and only for a short while.
class PairingCodes {
public:
    PairingCodes(std::shared_ptr<Scheduler> scheduler, Duration lifetime);

    // A new code: 8 upper-case letters and digits, different from every code still open.
    QString issue();
    // Uses the code up. False for a code that is unknown, already used or expired; such an attempt
    // counts towards the limit below.
    bool redeem(const QString &code);
    // Whether the failed attempts of the last minute have reached the limit: codes are short, so guessing
    // must be slow. While true, no code is tried at all.
    bool throttled();

    static constexpr int maxFailuresPerMinute = 10;

private:
    void _forgetExpired();

    std::shared_ptr<Scheduler> scheduler_;
    Duration lifetime_;
    QHash<QString, Instant> expiresAt_;
    QList<Instant> failures_;
};
