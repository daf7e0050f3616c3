/*
 * Locates the settings folder and compares its owner with the user this process runs as, giving a
 * message only when they differ.
 */
#include "settings_owner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    // An account without a passwd entry is shown by number, for example "user 1000".
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("user %1").arg(uid);
}

} // namespace

QString defaultSettingsFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("quillbeam"));
}

QString settingsOwnerProblem(const QString &settingsFolder)
{
    // The folder, or the nearest one above it that exists (which the bridge would create it in).
    QString path = QDir::cleanPath(QFileInfo(settingsFolder).absoluteFilePath());
    struct stat info {};
    while (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        // If ~/.config/quillbeam is missing, the next round tries ~/.config. The root directory is
        // its own parent, which ends the climb with no problem reported.
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            return {};
        path = parent;
    }
    // The effective user, not the real one, owns the files this process creates.
    const uid_t runningAs = ::geteuid();
    if (info.st_uid == runningAs)
        return {};
    return QStringLiteral("QuillBeam Bridge did not start: the settings folder %1 belongs to %2, but this runs as "
                          "%3. Start it as %2 (sudo -E keeps that user's home folder).")
        .arg(path, userName(info.st_uid), userName(runningAs));
}
