#pragma once

// What every benchmark program shares: waiting on the event loop, summarising samples, and printing each
// figure beside its goal with PASS or MISS.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace bench {

// Runs the event loop until `done` holds or `limit` has passed; false when time ran out.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit);
// Runs the event loop for `period`.
void spin(std::chrono::milliseconds period);

struct Summary {
    qsizetype count = 0;
    double min = 0;
    double median = 0;
    double p99 = 0; // nearest rank
    double max = 0;
};
Summary summarise(std::vector<double> samples);

// "PASS" or "MISS".
const char *verdict(bool met);
// "12.3 ms"
QString millis(double milliseconds);
// A titled section of the output.
void printHeading(const QString &title);
// One figure with its goal and whether it was met.
void printFigure(const QString &label, const QString &value, const QString &goal, bool met);
// A figure without a goal, or a remark.
void printInfo(const QString &label, const QString &value);

// The value of "--name VALUE" among the program's arguments, if given.
std::optional<QString> option(const QStringList &arguments, const QString &name);
// As a whole number, or `fallback` when absent; exits with a usage message when it is not a positive number.
int intOption(const QStringList &arguments, const QString &name, int fallback);

// Exits with a message when run as root: the measured programs run as an ordinary user, as a shop's
// computer runs them (scripts/bench drops to one when started as root).
void refuseRoot();

// About a kitchen ticket's worth of ESC/POS, different for every `number` so each delivery can be told apart.
QByteArray ticket(int number);

// The resident memory of a process (VmRSS) in kB, or -1 when it cannot be read.
qint64 residentKb(qint64 pid);
// The size in bytes of the largest file named `name` anywhere under `folder`, or 0 when there is none.
qint64 largestFileNamed(const QString &folder, const QString &name);

} // namespace bench
