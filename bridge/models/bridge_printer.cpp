/*
 * Turns one printer entry of a server answer into a value and tells whether it can be used.
 * Reachability and source address do not come from the JSON; they enter through copyWith, which
 * leaves the original unchanged.
 */
#include "bridge_printer.h"

#include "json_read.h"

using namespace json_read;

BridgePrinter BridgePrinter::fromJson(const nlohmann::json &json)
{
    requireObject(json, "printer");
    BridgePrinter printer;
    printer.id = optionalInteger(json, "id").value_or(0);
    printer.name = optionalText(json, "name").value_or(QString());
    printer.outletId = optionalInteger(json, "outlet_id");
    printer.ip = optionalText(json, "ip");
    printer.paperWidthMm = optionalInteger(json, "paper_width_mm").value_or(80);
    return printer;
}

bool BridgePrinter::isNetworked() const
{
    return ip && !ip->trimmed().isEmpty();
}

bool BridgePrinter::isServiceable() const
{
    // A blank address such as " " counts as no address, so that printer passes even while
    // `reachable` is still false.
    return reachable || !isNetworked();
}

BridgePrinter BridgePrinter::copyWith(bool reachableNow, bool clearSourceAddress,
                                      std::optional<QHostAddress> newSourceAddress) const
{
    BridgePrinter copy = *this;
    copy.reachable = reachableNow;
    if (clearSourceAddress)
        copy.sourceAddress.reset();
    else if (newSourceAddress)
        copy.sourceAddress = std::move(newSourceAddress);
    return copy;
}
