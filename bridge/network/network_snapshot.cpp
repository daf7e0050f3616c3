#include "network_snapshot.h"

#include <algorithm>

NetworkSnapshot::NetworkSnapshot(QStringList transports, QStringList addresses, QStringList linksDown)
    : transports_(std::move(transports)), addresses_(std::move(addresses)), linksDown_(std::move(linksDown))
{
    transports_.removeAll(QStringLiteral("none"));
    transports_.sort();
    addresses_.sort();
    linksDown_.sort();
    linksDown_.removeDuplicates();
    // Nothing at all is the offline network, whichever way it was made.
    if (transports_.isEmpty() && addresses_.isEmpty())
        return;
    key_ = transports_.join(QLatin1Char(',')) + QLatin1Char('|') + addresses_.join(QLatin1Char(','));
}

bool NetworkSnapshot::hasLocalNetwork() const
{
    return std::any_of(addresses_.begin(), addresses_.end(), &NetworkSnapshot::isPrivateV4);
}

bool NetworkSnapshot::isPrivateV4(const QString &address)
{
    // Only the first two parts decide; the text is checked for its shape rather than parsed as an address,
    // because the address parser also accepts short forms such as "10.1" (which is 10.0.0.1).
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    bool firstIsNumber = false;
    bool secondIsNumber = false;
    const int a = parts[0].toInt(&firstIsNumber, 10);
    const int b = parts[1].toInt(&secondIsNumber, 10);
    if (!firstIsNumber || !secondIsNumber)
        return false;
    return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || (a == 100 && b >= 64 && b <= 127);
}
