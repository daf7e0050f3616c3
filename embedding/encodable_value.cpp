/*
 * Looks up map entries and renders values as text, working on the variant inside each value and
 * descending through nested lists and maps.
 */
#include "encodable_value.h"

#include <QStringList>

EncodableValue EncodableValue::value(const EncodableValue &key) const
{
    if (const auto *map = std::get_if<EncodableMap>(&value_)) {
        // A linear scan, because the map is a vector of pairs: with duplicate keys the first entry
        // wins. Keys must match in type as well as content, so the integer 1 does not find an
        // entry stored under the double 1.0.
        for (const auto &[k, v] : *map) {
            if (k == key)
                return v;
        }
    }
    return {};
}

QString EncodableValue::debugText() const
{
    struct Describe {
        QString operator()(std::monostate) const { return QStringLiteral("null"); }
        QString operator()(bool b) const { return b ? QStringLiteral("true") : QStringLiteral("false"); }
        QString operator()(int64_t i) const { return QString::number(i); }
        // 17 significant digits tell any two doubles apart: 0.1 prints as 0.10000000000000001,
        // while 2.0 prints as 2, just like the integer.
        QString operator()(double d) const { return QString::number(d, 'g', 17); }
        QString operator()(const QString &s) const { return QLatin1Char('"') + s + QLatin1Char('"'); }
        QString operator()(const QByteArray &b) const
        {
            return QStringLiteral("bytes(") + QString::fromLatin1(b.toHex()) + QLatin1Char(')');
        }
        QString operator()(const EncodableList &list) const
        {
            QStringList parts;
            for (const auto &v : list)
                parts << v.debugText();
            return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        QString operator()(const EncodableMap &map) const
        {
            QStringList parts;
            for (const auto &[k, v] : map)
                parts << k.debugText() + QStringLiteral(": ") + v.debugText();
            return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
        }
    };
    return std::visit(Describe{}, value_);
}
