#pragma once

#include <nlohmann/json.hpp>

#include <QHostAddress>
#include <QString>

#include <optional>

// One printer of the business, with what the last reachability probe found out about it.
class BridgePrinter {
public:
    qint64 id = 0;
    QString name;
    std::optional<qint64> outletId;
    std::optional<QString> ip;
    qint64 paperWidthMm = 80;
    bool reachable = false;
    std::optional<QHostAddress> sourceAddress; // local address the printer answered from

    static BridgePrinter fromJson(const nlohmann::json &json);

    // Has a non-blank address.
    bool isNetworked() const;
    // Reachable, or has no address at all (nothing to probe).
    bool isServiceable() const;

    // A copy with `reachable` set to `reachableNow`. The source address is dropped when
    // `clearSourceAddress`, else replaced by `newSourceAddress` when one is given, else kept.
    BridgePrinter copyWith(bool reachableNow, bool clearSourceAddress,
                           std::optional<QHostAddress> newSourceAddress = std::nullopt) const;
};
