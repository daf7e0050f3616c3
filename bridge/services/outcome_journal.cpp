#include "outcome_journal.h"

#include <QCryptographicHash>

namespace {

QByteArray checksumOf(const QByteArray &payload)
{
    // Four bytes of SHA-256 tell a torn or flipped record from a whole one; nothing here needs more.
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256).left(4).toHex();
}

// The record at `offset`: its payload and where the next one begins, or nothing when it is not whole.
bool readJournalRecord(const QByteArray &data, qsizetype offset, QByteArray &payload, qsizetype &next)
{
    const qsizetype firstSpace = data.indexOf(' ', offset);
    if (firstSpace < 0 || firstSpace == offset || firstSpace - offset > 9)
        return false;
    bool ok = false;
    const qlonglong length = data.mid(offset, firstSpace - offset).toLongLong(&ok);
    if (!ok || length < 0 || data[offset] == '+' || data[offset] == '-')
        return false;
    const qsizetype checksumAt = firstSpace + 1;
    if (checksumAt + 9 > data.size() || data[checksumAt + 8] != ' ')
        return false;
    const qsizetype payloadAt = checksumAt + 9;
    if (length > data.size() - payloadAt - 1)
        return false;
    if (data[payloadAt + length] != '\n')
        return false;
    payload = data.mid(payloadAt, length);
    if (checksumOf(payload) != data.mid(checksumAt, 8))
        return false;
    next = payloadAt + length + 1;
    return true;
}

} // namespace

namespace OutcomeJournal {

QByteArray frame(const QByteArray &payload)
{
    return QByteArray::number(payload.size()) + ' ' + checksumOf(payload) + ' ' + payload + '\n';
}

Scan scan(const QByteArray &data)
{
    Scan result;
    qsizetype offset = 0;
    while (offset < data.size()) {
        QByteArray payload;
        qsizetype next = 0;
        if (!readJournalRecord(data, offset, payload, next))
            break;
        result.payloads.append(payload);
        offset = next;
    }
    result.goodLength = offset;
    if (offset == data.size())
        return result;
    // Whole records after the bad one mean damage inside the file; a cut-short write leaves none.
    for (qsizetype line = data.indexOf('\n', offset); line >= 0 && line + 1 < data.size();
         line = data.indexOf('\n', line + 1)) {
        QByteArray payload;
        qsizetype next = 0;
        if (readJournalRecord(data, line + 1, payload, next)) {
            result.damaged = true;
            return result;
        }
    }
    result.tornTail = true;
    return result;
}

} // namespace OutcomeJournal
