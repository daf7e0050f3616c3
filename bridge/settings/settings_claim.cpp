#include "settings_claim.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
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

// Whether this process runs as the owner of `path`, or of the nearest folder above it that exists (which
// it would be made in). Root with another user's HOME (sudo -E) must leave no folder or file of root's in
// that user's state folder: the user's own bridge could then not enter it.
bool ownedByThisUser(const QString &path)
{
    QString existing = absoluteClean(path);
    struct stat info {};
    while (::stat(QFile::encodeName(existing).constData(), &info) != 0) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return false;
        existing = parent;
    }
    return info.st_uid == ::geteuid();
}

// Writes the record beside it and links it into place, which fails when another process claimed the
// folder first: a record is never half written and never replaced.
void claim(const QString &folder, const QString &settingsFolder)
{
    if (!ownedByThisUser(folder) || !QDir().mkpath(folder))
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
