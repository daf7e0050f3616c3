#include "settings_claim.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The settings folder `folder` was claimed for; nothing while it is unclaimed or its record unreadable.
std::optional<QString> claimedFor(const QString &folder)
{
    QFile record(QDir(folder).filePath(QLatin1String(SettingsClaim::recordName)));
    if (!record.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString named = QString::fromUtf8(record.readAll()).trimmed();
    if (named.isEmpty())
        return std::nullopt;
    return named;
}

// Writes the record beside it and links it into place, which fails when another process claimed the
// folder first: a record is never half written and never replaced.
void claim(const QString &folder, const QString &settingsFolder)
{
    if (!QDir().mkpath(folder))
        return;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray record = QFile::encodeName(QDir(folder).filePath(QLatin1String(SettingsClaim::recordName)));
    const QByteArray staging = record + '.' + QByteArray::number(qint64(::getpid())) + ".new";
    const int fd = ::open(staging.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray text = settingsFolder.toUtf8() + '\n';
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    ::close(fd);
    if (written)
        (void)::link(staging.constData(), record.constData());
    ::unlink(staging.constData());
}

} // namespace

namespace SettingsClaim {

QString stateFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/quillbeam");
}

QString otherSettingsKey(const QString &settingsFolder, const QString &stateFolder)
{
    const QString settings = absoluteClean(settingsFolder);
    std::optional<QString> owner = claimedFor(stateFolder);
    if (!owner) {
        claim(stateFolder, settings);
        owner = claimedFor(stateFolder);
    }
    if (!owner || *owner == settings)
        return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(settings.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString outboxFolder(const QString &settingsFolder, const QString &stateFolder)
{
    const QString key = otherSettingsKey(settingsFolder, stateFolder);
    if (key.isEmpty())
        return stateFolder;
    const QString own = QDir(stateFolder).filePath(QLatin1String(othersName) + QLatin1Char('/') + key);
    // Named too, so that a person looking into the folder can tell whose it is.
    if (!claimedFor(own))
        claim(own, absoluteClean(settingsFolder));
    return own;
}

} // namespace SettingsClaim
