/*
 * Keeps open codes with their expiry instants and the times of failed attempts, both on the
 * scheduler's monotonic clock, and drops outdated entries on use instead of by timer.
 */
#include "pairing_codes.h"

#include <QRandomGenerator>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kCodeLength = 8;

QString randomCode()
{
    QString code;
    // sizeof counts the terminating NUL, so 37 - 1 makes bounded() return 0 to 35.
    for (int i = 0; i < kCodeLength; ++i)
        code += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof(kAlphabet)) - 1)]);
    return code;
}

} // namespace

PairingCodes::PairingCodes(std::shared_ptr<Scheduler> scheduler, Duration lifetime)
    : scheduler_(std::move(scheduler)), lifetime_(lifetime)
{}

QString PairingCodes::issue()
{
    _forgetExpired();
    QString code;
    do {
        code = randomCode();
    } while (expiresAt_.contains(code));
    expiresAt_.insert(code, scheduler_->monotonicNow() + lifetime_);
    return code;
}

bool PairingCodes::redeem(const QString &code)
{
    _forgetExpired();
    // Removing it on the first use is what makes a code work once.
    if (expiresAt_.remove(code) > 0)
        return true;
    failures_.append(scheduler_->monotonicNow());
    return false;
}

// redeem() does not check this itself, so a caller has to ask first. A failure exactly one minute
// old no longer counts.
bool PairingCodes::throttled()
{
    const Instant now = scheduler_->monotonicNow();
    failures_.removeIf([&](Instant failedAt) { return now - failedAt >= std::chrono::minutes(1); });
    return failures_.size() >= maxFailuresPerMinute;
}

void PairingCodes::_forgetExpired()
{
    const Instant now = scheduler_->monotonicNow();
    expiresAt_.removeIf([&](const auto &entry) { return entry.value() <= now; });
}
