#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>

// One job to print, as a pull answer gives it.
class PrintJob {
public:
    qint64 id = 0;
    std::optional<qint64> printerId;
    std::optional<QString> printerIp;
    std::optional<QString> escpos; // base64 of the printer bytes

    // Throws JsonTypeError on a wrongly typed value or a missing "id".
    static PrintJob fromJson(const nlohmann::json &json);

    // The printer bytes, decoded from `escpos` on every read; empty when there is none.
    // Throws FormatError when `escpos` is not valid standard base64.
    QByteArray bytes() const;
};
