#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class EncodableValue;

// A list of values, in order.
using EncodableList = std::vector<EncodableValue>;
// A map as ordered key-value pairs (keys are any value), in the order they were written.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

// A value that crosses the method channel: null, bool, 64-bit integer, double, text, bytes, list or map.
// It is a plain copyable value; the channel encodes it, so neither side holds references into the other.
class EncodableValue {
public:
    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(bool value) : value_(value) {}
    // Every integer type but bool (int, qint64, size_t...) is held as a 64-bit integer.
    template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) EncodableValue(T value)
        : value_(static_cast<int64_t>(value))
    {}
    EncodableValue(double value) : value_(value) {}
    EncodableValue(QString value) : value_(std::move(value)) {}
    EncodableValue(const char *utf8) : value_(QString::fromUtf8(utf8)) {}
    EncodableValue(QByteArray bytes) : value_(std::move(bytes)) {}
    EncodableValue(EncodableList list) : value_(std::move(list)) {}
    EncodableValue(EncodableMap map) : value_(std::move(map)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isInt() const { return std::holds_alternative<int64_t>(value_); }
    bool isDouble() const { return std::holds_alternative<double>(value_); }
    bool isString() const { return std::holds_alternative<QString>(value_); }
    bool isBytes() const { return std::holds_alternative<QByteArray>(value_); }
    bool isList() const { return std::holds_alternative<EncodableList>(value_); }
    bool isMap() const { return std::holds_alternative<EncodableMap>(value_); }

    // Each accessor gives the held value, or the given fall-back when the value is of another type.
    bool toBool(bool fallback = false) const { return get<bool>(fallback); }
    int64_t toInt(int64_t fallback = 0) const { return get<int64_t>(fallback); }
    double toDouble(double fallback = 0) const { return get<double>(fallback); }
    QString toString() const { return get<QString>({}); }
    QByteArray toBytes() const { return get<QByteArray>({}); }
    EncodableList toList() const { return get<EncodableList>({}); }
    EncodableMap toMap() const { return get<EncodableMap>({}); }

    // The value stored under `key` in a map, or null when the value is no map or has no such key.
    EncodableValue value(const EncodableValue &key) const;

    // A short description for logs and test failures, e.g. `{"a": [1, true]}`.
    QString debugText() const;

    friend bool operator==(const EncodableValue &a, const EncodableValue &b) { return a.value_ == b.value_; }

    using Variant =
        std::variant<std::monostate, bool, int64_t, double, QString, QByteArray, EncodableList, EncodableMap>;
    const Variant &variant() const { return value_; }

private:
    template<typename T>
    T get(T fallback) const
    {
        if (const T *held = std::get_if<T>(&value_))
            return *held;
        return fallback;
    }

    Variant value_;
};
