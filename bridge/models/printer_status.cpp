#include "printer_status.h"

#include <algorithm>

namespace {

// Every answer has bit 1 and bit 4 set and bit 0 and bit 7 clear, whichever status was asked for.
constexpr quint8 fixedBitsMask = 0x93;
constexpr quint8 fixedBitsValue = 0x12;

// DLE EOT 1, printer status.
constexpr quint8 printerOffline = 0x08;
// DLE EOT 2, offline cause.
constexpr quint8 causeCoverOpen = 0x04;
constexpr quint8 causeFeedButton = 0x08;
constexpr quint8 causePaperEnd = 0x20;
constexpr quint8 causeError = 0x40;
// DLE EOT 4, roll paper sensor: two bits each, both set by printers that have the sensor.
constexpr quint8 sensorNearEnd = 0x0C;
constexpr quint8 sensorPaperEnd = 0x60;

} // namespace

QString PrinterStatus::label() const
{
    switch (condition) {
    case Condition::ready:
        return QStringLiteral("ready");
    case Condition::paperNearEnd:
        return QStringLiteral("paper near end");
    case Condition::paperEnd:
        return QStringLiteral("out of paper");
    case Condition::coverOpen:
        return QStringLiteral("cover open");
    case Condition::offline:
        return QStringLiteral("offline");
    case Condition::error:
        return QStringLiteral("error");
    }
    return {};
}

QString PrinterStatus::faultText() const
{
    // "Kitchen: error" would leave staff guessing what kind of thing is in error.
    return condition == Condition::error ? QStringLiteral("printer error") : label();
}

bool PrinterStatus::isStatusByte(char byte)
{
    return (quint8(byte) & fixedBitsMask) == fixedBitsValue;
}

QByteArray PrinterStatus::request()
{
    return QByteArrayLiteral("\x10\x04\x01\x10\x04\x02\x10\x04\x04");
}

std::optional<PrinterStatus> PrinterStatus::fromAnswers(const QByteArray &answers)
{
    if (answers.size() != 3)
        return std::nullopt;
    if (!std::all_of(answers.begin(), answers.end(), isStatusByte))
        return std::nullopt;
    const quint8 printer = quint8(answers[0]);
    const quint8 cause = quint8(answers[1]);
    const quint8 paper = quint8(answers[2]);

    // A printer out of paper or with its cover open is also offline: the cause is what staff can act on.
    if ((paper & sensorPaperEnd) || (cause & causePaperEnd))
        return PrinterStatus(Condition::paperEnd);
    if (cause & causeCoverOpen)
        return PrinterStatus(Condition::coverOpen);
    if (cause & causeError)
        return PrinterStatus(Condition::error);
    // Offline only because someone is feeding paper with the button: a moment later the ticket prints.
    const bool onlyFeeding = (cause & ~fixedBitsValue) == causeFeedButton;
    if ((printer & printerOffline) && !onlyFeeding)
        return PrinterStatus(Condition::offline);
    if (paper & sensorNearEnd)
        return PrinterStatus(Condition::paperNearEnd);
    return PrinterStatus(Condition::ready);
}
