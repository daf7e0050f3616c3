#include "qsettings_preferences.h"

#include "preferences_namespace.h"

#include <QStandardPaths>

namespace {

QString prefixed(const QString &key)
{
    return QLatin1String(kPreferencesKeyPrefix) + key;
}

const QString kFolderName = QStringLiteral("quillbeam");

} // namespace

// Every operation opens the store afresh: QSettings then rereads what another process changed in the
// meantime, and its status reports this operation's outcome rather than the first error it ever met.
QSettingsPreferences::QSettingsPreferences(Opener open) : open_(std::move(open))
{}

QSettingsPreferences::QSettingsPreferences(QString filePath)
    : QSettingsPreferences([filePath] { return std::make_unique<QSettings>(filePath, QSettings::IniFormat); })
{}

std::shared_ptr<QSettingsPreferences> QSettingsPreferences::platformDefault()
{
#ifdef Q_OS_MACOS
    // Organisation "quillbeam.com" and application "quillbeamBridge" give the user defaults domain
    // "com.quillbeam.quillbeamBridge", the host's bundle identifier, so the host's own user defaults hold
    // the same values.
    return std::shared_ptr<QSettingsPreferences>(new QSettingsPreferences([] {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QStringLiteral("quillbeam.com"), QStringLiteral("quillbeamBridge"));
    }));
#else
    return std::make_shared<QSettingsPreferences>(platformFolder() + QStringLiteral("/quillbeam_bridge.ini"));
#endif
}

QString QSettingsPreferences::platformFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + kFolderName;
}

QString QSettingsPreferences::fileName() const
{
    return open_()->fileName();
}

std::optional<QVariant> QSettingsPreferences::_stored(const QString &key) const
{
    const auto settings = open_();
    const QString name = prefixed(key);
    if (!settings->contains(name))
        return std::nullopt;
    return settings->value(name);
}

bool QSettingsPreferences::contains(const QString &key) const
{
    return open_()->contains(prefixed(key));
}

std::optional<QString> QSettingsPreferences::getString(const QString &key) const
{
    const auto value = _stored(key);
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    return value->toString();
}

std::optional<bool> QSettingsPreferences::getBool(const QString &key) const
{
    const auto value = _stored(key);
    if (!value)
        return std::nullopt;
    switch (value->typeId()) {
    case QMetaType::Bool:
        return value->toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // Property lists written by other tools may hold 0/1 numbers.
        return value->toLongLong() != 0;
    case QMetaType::QString: {
        // An INI file keeps booleans as text; anything but "true" or "false" is not a boolean.
        const QString text = value->toString().toLower();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QStringList> QSettingsPreferences::getStringList(const QString &key) const
{
    const auto value = _stored(key);
    if (!value)
        return std::nullopt;
    switch (value->typeId()) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        return value->toStringList();
    case QMetaType::QString:
        // An INI file cannot tell a one-entry list from a text.
        return QStringList{value->toString()};
    case QMetaType::UnknownType:
        // An empty list is written as an invalid value.
        return QStringList();
    default:
        return std::nullopt;
    }
}

void QSettingsPreferences::_write(const QString &key, const std::function<void(QSettings &, const QString &)> &change)
{
    const auto settings = open_();
    change(*settings, prefixed(key));
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        throw PreferencesError(QStringLiteral("could not save the preferences in %1 (QSettings status %2)")
                                   .arg(settings->fileName())
                                   .arg(int(settings->status()))
                                   .toStdString());
    }
}

void QSettingsPreferences::setString(const QString &key, const QString &value)
{
    _write(key, [&value](QSettings &settings, const QString &name) { settings.setValue(name, value); });
}

void QSettingsPreferences::setBool(const QString &key, bool value)
{
    _write(key, [value](QSettings &settings, const QString &name) { settings.setValue(name, value); });
}

void QSettingsPreferences::setStringList(const QString &key, const QStringList &value)
{
    _write(key, [&value](QSettings &settings, const QString &name) { settings.setValue(name, value); });
}

void QSettingsPreferences::remove(const QString &key)
{
    _write(key, [](QSettings &settings, const QString &name) { settings.remove(name); });
}
