#pragma once

#include "preferences.h"

#include <QSettings>

#include <functional>
#include <memory>

// Preferences over QSettings: an INI file in the user's config folder on Linux, the application's user
// defaults on macOS (the domain of the bundle identifier, which the host reads too).
class QSettingsPreferences : public Preferences {
public:
    // Keeps the values in the INI file at `filePath`, created on the first write.
    explicit QSettingsPreferences(QString filePath);

    // The platform's place for this application's preferences.
    static std::shared_ptr<QSettingsPreferences> platformDefault();
    // This application's folder in the user's config location ($XDG_CONFIG_HOME/quillbeam on Linux).
    static QString platformFolder();

    // Where the values are kept: the INI file, or the user defaults' property list on macOS.
    QString fileName() const;

    bool contains(const QString &key) const override;
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    std::optional<QStringList> getStringList(const QString &key) const override;

    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void setStringList(const QString &key, const QStringList &value) override;
    void remove(const QString &key) override;

private:
    using Opener = std::function<std::unique_ptr<QSettings>()>;
    explicit QSettingsPreferences(Opener open);

    std::optional<QVariant> _stored(const QString &key) const;
    void _write(const QString &key, const std::function<void(QSettings &, const QString &)> &change);

    Opener open_;
};
