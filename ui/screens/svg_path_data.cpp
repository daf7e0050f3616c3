/*
 * Parses the d attribute of an SVG path into a QPainterPath. PathDataReader walks the text once,
 * handing out command letters and numbers; pathFromSvgPathData loops over the commands, each case
 * taking the numbers it needs and adding one step to the path. Between rounds it carries the
 * current point, the subpath's start, the last control point and the command itself. A failed read
 * abandons the whole result, so callers get a full outline or an empty one.
 */
#include "svg_path_data.h"

#include <optional>

namespace {

// The view does not own its text, so the string behind it must outlive the reader; at_ only moves
// forward.
class PathDataReader {
public:
    explicit PathDataReader(QStringView data) : data_(data) {}

    void skipSeparators()
    {
        while (at_ < data_.size() && (data_[at_].isSpace() || data_[at_] == QLatin1Char(',')))
            ++at_;
    }

    bool atEnd()
    {
        skipSeparators();
        return at_ >= data_.size();
    }

    // The next command letter, if the next token is one.
    std::optional<QChar> command()
    {
        skipSeparators();
        if (at_ < data_.size() && data_[at_].isLetter())
            return data_[at_++];
        return std::nullopt;
    }

    // A number as SVG writes them: "-.82", "1.41-1.41" and "1.5.5" are each two numbers.
    std::optional<qreal> number()
    {
        skipSeparators();
        const qsizetype start = at_;
        if (at_ < data_.size() && (data_[at_] == QLatin1Char('-') || data_[at_] == QLatin1Char('+')))
            ++at_;
        bool digits = false;
        bool point = false;
        while (at_ < data_.size()) {
            const QChar c = data_[at_];
            if (c.isDigit()) {
                digits = true;
            } else if (c == QLatin1Char('.') && !point) {
                point = true;
            } else {
                break;
            }
            ++at_;
        }
        // An e counts as an exponent only when digits follow, with or without a sign; otherwise it
        // stays unread and the number ends before it.
        if (digits && at_ < data_.size() && (data_[at_] == QLatin1Char('e') || data_[at_] == QLatin1Char('E'))) {
            qsizetype exponent = at_ + 1;
            if (exponent < data_.size() && (data_[exponent] == QLatin1Char('-') || data_[exponent] == QLatin1Char('+')))
                ++exponent;
            if (exponent < data_.size() && data_[exponent].isDigit()) {
                at_ = exponent;
                while (at_ < data_.size() && data_[at_].isDigit())
                    ++at_;
            }
        }
        if (!digits)
            return std::nullopt;
        bool ok = false;
        const qreal value = data_.sliced(start, at_ - start).toDouble(&ok);
        return ok ? std::optional<qreal>(value) : std::nullopt;
    }

private:
    QStringView data_;
    qsizetype at_ = 0;
};

} // namespace

QPainterPath pathFromSvgPathData(QStringView data)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    PathDataReader reader(data);
    QPointF current;
    QPointF subpathStart;
    // The second control point of the last segment, which a smooth curve mirrors: the current point
    // itself after anything but a curve.
    QPointF lastControl;
    QChar command;

    while (!reader.atEnd()) {
        // A missing letter repeats the previous command, as in "L1 1 2 2". After Z that is
        // refused: Z reads no numbers, so the loop would never advance.
        if (const std::optional<QChar> next = reader.command())
            command = *next;
        else if (command.isNull() || command.toUpper() == QLatin1Char('Z'))
            return {}; // numbers with no command to take them
        const bool relative = command.isLower();
        // Fixed for the whole segment, so all three points of a relative curve count from where it
        // began, not from each other.
        const QPointF origin = relative ? current : QPointF();
        const auto point = [&reader, &origin]() -> std::optional<QPointF> {
            const std::optional<qreal> x = reader.number();
            const std::optional<qreal> y = x ? reader.number() : std::nullopt;
            if (!y)
                return std::nullopt;
            return origin + QPointF(*x, *y);
        };

        switch (command.toUpper().unicode()) {
        case 'M': {
            const std::optional<QPointF> to = point();
            if (!to)
                return {};
            // Example: "m2 3 4 5" moves to 2,3 and then draws a line to 6,8.
            path.moveTo(*to);
            current = subpathStart = *to;
            lastControl = current;
            // Further pairs after a moveto are linetos of the same kind.
            command = relative ? QLatin1Char('l') : QLatin1Char('L');
            break;
        }
        case 'L': {
            const std::optional<QPointF> to = point();
            if (!to)
                return {};
            path.lineTo(*to);
            current = *to;
            lastControl = current;
            break;
        }
        case 'H':
        case 'V': {
            const std::optional<qreal> value = reader.number();
            if (!value)
                return {};
            const bool horizontal = command.toUpper() == QLatin1Char('H');
            // Only one coordinate changes; a relative value is added by hand because point reads
            // pairs.
            if (horizontal)
                current.setX(relative ? current.x() + *value : *value);
            else
                current.setY(relative ? current.y() + *value : *value);
            path.lineTo(current);
            lastControl = current;
            break;
        }
        case 'C':
        case 'S': {
            // S has no first control point of its own: it is mirrored, so with current at 10,10
            // and lastControl at 8,6 it becomes 12,14. Both are absolute, so no origin is added.
            std::optional<QPointF> first;
            if (command.toUpper() == QLatin1Char('C'))
                first = point();
            else
                first = 2 * current - lastControl;
            const std::optional<QPointF> second = first ? point() : std::nullopt;
            const std::optional<QPointF> to = second ? point() : std::nullopt;
            if (!to)
                return {};
            path.cubicTo(*first, *second, *to);
            current = *to;
            lastControl = *second;
            break;
        }
        case 'Z':
            path.closeSubpath();
            // A relative command after Z counts from the subpath's start, not from the last point
            // drawn.
            current = subpathStart;
            lastControl = current;
            break;
        default:
            return {};
        }
    }
    return path;
}
