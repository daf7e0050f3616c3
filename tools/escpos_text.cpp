/*
 * Renders an ESC/POS byte stream as plain text, one string per printed line. renderEscPos() walks
 * the bytes: commands change the Renderer's state or add lines, printable bytes join the current
 * line, and endLine() aligns and stores it. Each branch must advance i by its command's full
 * length, or arguments would be read as text.
 */
#include "escpos_text.h"

#include <QStringList>

namespace {

struct Renderer {
    int columns;
    QStringList lines;
    QString line;
    int alignment = 0; // 0 left, 1 centre, 2 right
    bool bold = false;

    void text(char c)
    {
        // The opening asterisk waits for the first character, so bold lasting over several lines
        // is reopened on each and blank lines stay blank.
        if (bold && line.isEmpty())
            line += QLatin1Char('*');
        line += QChar::fromLatin1(c);
    }

    void endLine()
    {
        // Uses the alignment in force when the line ends, and asterisks count towards the width.
        // With 10 columns, "abcd" gets 3 spaces centred and 6 right-aligned; longer lines are not
        // wrapped.
        QString out = line;
        if (bold && !out.isEmpty())
            out += QLatin1Char('*');
        if (out.isEmpty())
            ;
        else if (out.size() < columns && alignment == 1)
            out = QString((columns - out.size()) / 2, QLatin1Char(' ')) + out;
        else if (out.size() < columns && alignment == 2)
            out = QString(columns - out.size(), QLatin1Char(' ')) + out;
        lines << out;
        line.clear();
    }

    // Bold runs are wrapped in asterisks within each line.
    void setBold(bool on)
    {
        if (on != bold && !line.isEmpty())
            line += QLatin1Char('*');
        bold = on;
    }
};

quint8 at(const QByteArray &bytes, qsizetype i)
{
    // Reads past the end give 0, so a command cut short needs no checks of its own.
    return i < bytes.size() ? static_cast<quint8>(bytes.at(i)) : 0;
}

} // namespace

QString renderEscPos(const QByteArray &bytes, int columns)
{
    Renderer r{columns, {}, {}};
    qsizetype i = 0;
    while (i < bytes.size()) {
        const quint8 c = at(bytes, i);
        if (c == 0x0A) { // LF
            r.endLine();
            ++i;
        } else if (c == 0x1B) { // ESC
            const quint8 command = at(bytes, i + 1);
            if (command == '@') {
                r.alignment = 0;
                r.setBold(false);
                i += 2;
            } else if (command == 'a') {
                // Takes the number or its ASCII digit: 2 and '2' (50) both give 2.
                r.alignment = at(bytes, i + 2) % 48 % 3;
                i += 3;
            } else if (command == 'E') {
                r.setBold(at(bytes, i + 2) & 1);
                i += 3;
            } else if (command == 'd') { // feed n lines
                if (!r.line.isEmpty())
                    r.endLine();
                for (int n = 0; n < at(bytes, i + 2); ++n)
                    r.endLine();
                i += 3;
            } else {
                i += 3; // most ESC commands take one argument
            }
        } else if (c == 0x1D) { // GS
            const quint8 command = at(bytes, i + 1);
            if (command == 'V') { // cut
                if (!r.line.isEmpty())
                    r.endLine();
                r.lines << QString(columns, QLatin1Char('-')) + QStringLiteral(" cut");
                // Modes from 65 up carry an extra feed byte.
                i += (at(bytes, i + 2) >= 65) ? 4 : 3;
            } else if (command == '(' && at(bytes, i + 2) == 'k') { // 2D code
                // The length is little-endian and counts from the byte after it. Three bytes
                // precede the data, so length 8 means 5 data bytes at i + 8 and the next command
                // at i + 13.
                const int length = at(bytes, i + 3) | (at(bytes, i + 4) << 8);
                const quint8 fn = at(bytes, i + 6);
                if (fn == 80) { // store the data
                    const QByteArray data = bytes.mid(i + 8, length - 3);
                    r.endLine();
                    r.line = QStringLiteral("[QR ") + QString::fromLatin1(data) + QStringLiteral("]");
                    r.endLine();
                }
                i += 5 + length;
            } else if (command == 'k') { // barcode: GS k m n data
                const int length = at(bytes, i + 3);
                r.line +=
                    QStringLiteral("[BARCODE ") + QString::fromLatin1(bytes.mid(i + 4, length)) + QStringLiteral("]");
                i += 4 + length;
            } else {
                i += 3;
            }
        } else if (c >= 0x20) {
            r.text(static_cast<char>(c));
            ++i;
        } else {
            // Other control bytes are dropped, so CR LF ends just one line.
            ++i;
        }
    }
    // Text without a final LF still gets its line.
    if (!r.line.isEmpty())
        r.endLine();
    return r.lines.join(QLatin1Char('\n'));
}
