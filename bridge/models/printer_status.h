#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What an ESC/POS printer says about itself when asked for its real-time status (DLE EOT 1, 2 and 4:
// printer, offline cause, roll paper sensor). One condition, the most serious one the answers show.
class PrinterStatus {
public:
    enum class Condition { ready, paperNearEnd, paperEnd, coverOpen, offline, error };

    explicit PrinterStatus(Condition condition_ = Condition::ready) : condition(condition_) {}

    Condition condition;

    // "ready", "paper near end", "out of paper", "cover open", "offline", "error".
    QString label() const;
    // What a failed job's error says after the printer's name: "out of paper", "cover open", …
    QString faultText() const;
    // Ready, or paper near its end: a ticket still prints.
    bool allowsPrinting() const { return condition == Condition::ready || condition == Condition::paperNearEnd; }

    // The three requests, in the order their answers come back.
    static QByteArray request();
    // Reads the answers to `request()`, one byte each. None when there are not exactly three bytes or one of
    // them lacks the fixed bits every real-time status byte carries (some printers echo, or speak another
    // protocol on the port): such a printer is treated as one that does not answer.
    static std::optional<PrinterStatus> fromAnswers(const QByteArray &answers);
    // Has the fixed bits of a real-time status byte.
    static bool isStatusByte(char byte);

    friend bool operator==(const PrinterStatus &, const PrinterStatus &) = default;
};
