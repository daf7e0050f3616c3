#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <random>

// The printer bytes of the chaos run's jobs: every ticket names its number, printer and seed in a first
// line, so bytes that arrive at a printer can be traced to exactly one job and compared with it.
namespace chaos_tickets {

// ESC @, the header line, lines of filler from the generator, a closing line and a paper cut. At least
// `size` bytes, and never fewer than the header needs.
QByteArray make(int number, int printerId, quint32 seed, qsizetype size, std::mt19937 &random);

// The job number named in the header, or nothing when the bytes do not begin like a ticket (a connection
// cut before the header was complete, or bytes that are not from this run).
std::optional<int> numberOf(const QByteArray &bytes);

} // namespace chaos_tickets
