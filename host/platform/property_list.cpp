/*
 * Converts between QVariant trees and XML through two recursive functions that mirror each other,
 * one call per nested value. serialize puts the header and the plist element around what
 * writeValue emits; parse checks that wrapper and then hands the reader to readValue. The reader's
 * position is shared by all levels: a successful readValue leaves it on the end element of its
 * value, so the caller's loop finds the next sibling. A failure at any depth is passed up and the
 * partial result dropped.
 */
#include "property_list.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

// The root is depth 0, so a value at depth 32 is still read and one at depth 33 makes the whole
// parse fail.
constexpr int maxDepth = 32;

bool writeValue(QXmlStreamWriter &out, const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        out.writeStartElement(QStringLiteral("dict"));
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order, so equal maps give the same text whatever order they
        // were filled in.
        for (auto it = map.begin(); it != map.end(); ++it) {
            out.writeTextElement(QStringLiteral("key"), it.key());
            if (!writeValue(out, it.value()))
                return false;
        }
        out.writeEndElement();
        return true;
    }
    // toList turns a QStringList into a list of QString variants; reading the result back gives a
    // QVariantList.
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        out.writeStartElement(QStringLiteral("array"));
        for (const QVariant &element : value.toList()) {
            if (!writeValue(out, element))
                return false;
        }
        out.writeEndElement();
        return true;
    }
    case QMetaType::QString:
        out.writeTextElement(QStringLiteral("string"), value.toString());
        return true;
    case QMetaType::Bool:
        out.writeEmptyElement(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        return true;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        out.writeTextElement(QStringLiteral("integer"), QString::number(value.toLongLong()));
        return true;
    // Other types, such as a double or an invalid QVariant, fail the whole document instead of
    // being left out.
    default:
        return false;
    }
}

// Reads the value whose start element the reader stands on, through its end element.
std::optional<QVariant> readValue(QXmlStreamReader &in, int depth)
{
    if (depth > maxDepth)
        return std::nullopt;
    const QStringView name = in.name();
    if (name == u"dict") {
        QVariantMap map;
        while (in.readNextStartElement()) {
            if (in.name() != u"key")
                return std::nullopt;
            const QString key = in.readElementText();
            // readElementText stops on the closing key tag, so the next start element must be the
            // value. If the dictionary ends there, this returns false and the key without a value
            // is refused.
            if (in.hasError() || !in.readNextStartElement())
                return std::nullopt;
            auto element = readValue(in, depth + 1);
            if (!element)
                return std::nullopt;
            // A repeated key keeps its last value.
            map.insert(key, *element);
        }
        // The loop ends both at the closing tag and on malformed XML; only hasError tells a
        // complete dictionary from a broken one.
        return in.hasError() ? std::nullopt : std::optional<QVariant>(map);
    }
    if (name == u"array") {
        QVariantList list;
        while (in.readNextStartElement()) {
            auto element = readValue(in, depth + 1);
            if (!element)
                return std::nullopt;
            list.append(*element);
        }
        return in.hasError() ? std::nullopt : std::optional<QVariant>(list);
    }
    if (name == u"string") {
        const QString text = in.readElementText();
        return in.hasError() ? std::nullopt : std::optional<QVariant>(text);
    }
    if (name == u"integer") {
        bool ok = false;
        // Surrounding spaces are accepted, so " 42 " gives 42, while empty text or a number beyond
        // 64 bits clears ok.
        const qint64 number = in.readElementText().trimmed().toLongLong(&ok);
        return ok && !in.hasError() ? std::optional<QVariant>(number) : std::nullopt;
    }
    if (name == u"true" || name == u"false") {
        const bool truth = name == u"true";
        // Moves to the end element, as the caller's loop expects.
        in.skipCurrentElement();
        return in.hasError() ? std::nullopt : std::optional<QVariant>(truth);
    }
    return std::nullopt;
}

} // namespace

namespace PropertyList {

std::optional<QByteArray> serialize(const QVariant &root)
{
    QByteArray xml;
    QXmlStreamWriter out(&xml);
    out.setAutoFormatting(true);
    out.setAutoFormattingIndent(-1); // tabs, as the system's own tools write them
    out.writeStartDocument();
    out.writeDTD(QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    out.writeStartElement(QStringLiteral("plist"));
    out.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    if (!writeValue(out, root))
        return std::nullopt;
    out.writeEndElement();
    out.writeEndDocument();
    return xml;
}

std::optional<QVariant> parse(const QByteArray &xml)
{
    QXmlStreamReader in(xml);
    if (!in.readNextStartElement() || in.name() != u"plist" || !in.readNextStartElement())
        return std::nullopt;
    auto root = readValue(in, 0);
    if (!root)
        return std::nullopt;
    // Nothing but the end of <plist> may follow the root value.
    if (in.readNextStartElement() || in.hasError())
        return std::nullopt;
    return root;
}

} // namespace PropertyList
