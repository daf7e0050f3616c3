#include "outcome_journal.h"

#include <QCryptographicHash>

#include <algorithm>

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
    // Decimal digits as frame() writes them: no sign, no leading zero.
    const QByteArray digits = data.mid(offset, firstSpace - offset);
    if (std::any_of(digits.begin(), digits.end(), [](char c) { return c < '0' || c > '9'; }) ||
        (digits.size() > 1 && digits[0] == '0'))
        return false;
    const qlonglong length = digits.toLongLong();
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
    for (qsizetype line = data.indexOf('\n', offset); line >= 0 && line + 1 < data.size();) {
        QByteArray payload;
        qsizetype next = 0;
        if (readJournalRecord(data, line + 1, payload, next)) {
            result.damaged = true;
            result.afterDamage.append(payload);
            line = next - 1;
        } else {
            line = data.indexOf('\n', line + 1);
        }
    }
    result.tornTail = !result.damaged;
    return result;
}

} // namespace OutcomeJournal
