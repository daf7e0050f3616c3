#include "chaos_tickets.h"

#include <algorithm>

namespace chaos_tickets {

namespace {

const QByteArray initialise("\x1b@", 2);
const QByteArray cut("\x1dV\x00", 3);
constexpr char headerPrefix[] = "QBCHAOS job=";

} // namespace

QByteArray make(int number, int printerId, quint32 seed, qsizetype size, std::mt19937 &random)
{
    QByteArray bytes = initialise;
    bytes.reserve(size + 64);
    bytes += headerPrefix + QByteArray::number(number).rightJustified(6, '0') +
             " printer=" + QByteArray::number(printerId) + " seed=" + QByteArray::number(seed) + "\n";
    const QByteArray closing = "-- end of job " + QByteArray::number(number) + " --\n" + cut;
    // Printable filler in lines of 42 columns, as a receipt would carry: random, so that no two jobs share
    // more than their first bytes, in a block of at most 4 KiB that repeats for a large ticket.
    std::uniform_int_distribution<int> letter(0x20, 0x7e);
    QByteArray block;
    const qsizetype room = std::max<qsizetype>(0, size - bytes.size() - closing.size());
    for (qsizetype i = 0; i < std::min<qsizetype>(room, 4096); ++i)
        block += (i % 42 == 41) ? '\n' : char(letter(random));
    while (bytes.size() + closing.size() < size)
        bytes += block.left(size - closing.size() - bytes.size());
    return bytes + closing;
}

std::optional<int> numberOf(const QByteArray &bytes)
{
    const qsizetype start = initialise.size() + qsizetype(sizeof(headerPrefix)) - 1;
    if (!bytes.startsWith(initialise + headerPrefix) || bytes.size() < start + 6)
        return std::nullopt;
    bool ok = false;
    const int number = bytes.mid(start, 6).toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

} // namespace chaos_tickets
