#pragma once

#include <QByteArray>
#include <QVariant>

#include <optional>

// XML property lists (version 1.0), the format of launch agent files. Values map to QVariant: dictionaries
// to QVariantMap, arrays to QVariantList, strings to QString, integers to qint64, booleans to bool.
namespace PropertyList {

// The XML document for `root`; nullopt when it holds a value a property list cannot carry.
std::optional<QByteArray> serialize(const QVariant &root);

// The root value of an XML property list; nullopt when the text is not one (malformed XML, unknown
// elements, a key without a value). Nesting is bounded, so a hostile file cannot exhaust the stack.
std::optional<QVariant> parse(const QByteArray &xml);

} // namespace PropertyList
