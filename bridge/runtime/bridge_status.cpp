/*
 * Turns each bridge state into two texts: a label for people, and a qualified name whose part
 * after the dot `statusReport` uses as its "status" value.
 */
#include "bridge_status.h"

QString statusLabel(BridgeStatus status)
{
    switch (status) {
    case BridgeStatus::notPaired:
        return QStringLiteral("Not paired");
    case BridgeStatus::starting:
        return QStringLiteral("Starting");
    case BridgeStatus::idle:
        return QStringLiteral("Idle");
    case BridgeStatus::printing:
        return QStringLiteral("Printing");
    case BridgeStatus::offline:
        return QStringLiteral("Offline");
    }
    // Reached only by a value outside the enumerators. Without a `default`, compilers can warn
    // when a new state lacks its case.
    return {};
}

QString toString(BridgeStatus status)
{
    switch (status) {
    case BridgeStatus::notPaired:
        return QStringLiteral("BridgeStatus.notPaired");
    case BridgeStatus::starting:
        return QStringLiteral("BridgeStatus.starting");
    case BridgeStatus::idle:
        return QStringLiteral("BridgeStatus.idle");
    case BridgeStatus::printing:
        return QStringLiteral("BridgeStatus.printing");
    case BridgeStatus::offline:
        return QStringLiteral("BridgeStatus.offline");
    }
    return {};
}
