#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The outcome outbox's file format: records appended one after the other, each on a line of its own as
// "<length> <checksum> <payload>\n", where the payload is one JSON object, the length counts its bytes and
// the checksum is taken over them. A write that the system cut short (a crash, a power cut) leaves a record
// whose length or checksum does not match: it is recognised and never read as data.
namespace OutcomeJournal {

QByteArray frame(const QByteArray &payload);

struct Scan {
    QList<QByteArray> payloads; // the whole records, in order
    qsizetype goodLength = 0;   // bytes up to the end of the last whole record before any bad one
    // A bad record with nothing whole after it: a write cut short, cut off at `goodLength`.
    bool tornTail = false;
    // A bad record with whole records after it: the file was damaged, not merely cut short.
    bool damaged = false;
    // With `damaged`: the whole records found after the damage, in order, so one bad record costs only itself.
    QList<QByteArray> afterDamage;
};

// Reads every record of `data`. Stops at the first bad record; `damaged` says whether whole ones follow it.
Scan scan(const QByteArray &data);

} // namespace OutcomeJournal
