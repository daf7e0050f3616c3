/*
 * Builds a demo café receipt as one run of ESC/POS bytes. Helpers make the command sequences, the
 * price rows and the QR code, and sampleReceipt joins them in print order, since alignment and
 * bold act on whatever follows them until they are switched back.
 */
#include "sample_receipt.h"

#include <QString>

namespace {

QByteArray qrCode(const QByteArray &data)
{
    QByteArray out;
    out += QByteArray::fromHex("1d286b040031413200"); // model 2
    out += QByteArray::fromHex("1d286b0300314306");   // module size 6
    out += QByteArray::fromHex("1d286b0300314531");   // error correction M
    // The length covers the three bytes 31 50 30 as well as the data, low byte first: a
    // 32-character link gives 35, sent as 23 00.
    const int length = static_cast<int>(data.size()) + 3;
    out +=
        QByteArray::fromHex("1d286b") + char(length & 0xff) + char(length >> 8) + QByteArray::fromHex("315030") + data;
    out += QByteArray::fromHex("1d286b0300315130"); // print it
    return out;
}

// Command bytes, which may hold zeros.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

QByteArray row(const char *item, const char *price)
{
    QByteArray line(item);
    const QByteArray amount(price);
    // Padding fills the 42 columns: "2 x Flat white" (14) and "7.00" (4) get 24 spaces. Longer
    // rows still keep one space.
    line += QByteArray(std::max<qsizetype>(1, 42 - line.size() - amount.size()), ' ');
    return line + amount + '\n';
}

} // namespace

QByteArray sampleReceipt(int orderNumber)
{
    const QByteArray order = QByteArray::number(orderNumber);
    const QByteArray boldOn = bytes({0x1b, 'E', 1}), boldOff = bytes({0x1b, 'E', 0});
    const QByteArray centre = bytes({0x1b, 'a', 1}), left = bytes({0x1b, 'a', 0});
    QByteArray r;
    r += bytes({0x1b, '@'}); // initialise
    r += centre + boldOn + "QUILLBEAM CAFE\n" + boldOff;
    r += "12 Harbour Street\n";
    r += "Order #" + order + "\n\n";
    r += left;
    r += row("2 x Flat white", "7.00");
    r += row("1 x Almond croissant", "3.80");
    r += row("1 x Orange juice", "3.20");
    r += QByteArray(42, '-') + '\n';
    r += boldOn + row("TOTAL", "14.00") + boldOff;
    r += "\n" + centre;
    r += qrCode("https://quillbeam.example/r/" + order);
    r += "Thank you!\n";
    r += bytes({0x1b, 'd', 3});       // feed 3 lines
    r += bytes({0x1d, 'V', 0x42, 0}); // partial cut after feeding
    return r;
}
