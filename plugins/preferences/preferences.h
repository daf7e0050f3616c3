#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// The per-user key-value store the bridge keeps its settings in. Callers pass bare keys ("server_url");
// the store keeps each one under kPreferencesKeyPrefix. Every write is on disk when it returns, so another
// process (the host, a second bridge) sees it.
class Preferences {
public:
    virtual ~Preferences() = default;

    virtual bool contains(const QString &key) const = 0;
    // The stored text, or nullopt when the key is absent or holds something else.
    virtual std::optional<QString> getString(const QString &key) const = 0;
    // The stored boolean, or nullopt when the key is absent or holds something that is not one.
    virtual std::optional<bool> getBool(const QString &key) const = 0;
    // The stored list, or nullopt when the key is absent.
    virtual std::optional<QStringList> getStringList(const QString &key) const = 0;

    // Writes fail with PreferencesError when the value could not be saved.
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void setStringList(const QString &key, const QStringList &value) = 0;
    virtual void remove(const QString &key) = 0;
};

// A write that did not reach the disk.
class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
