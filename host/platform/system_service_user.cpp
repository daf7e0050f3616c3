/*
 * Moves a root process over to the service's account, or only sets up the environment when it
 * already runs as that account. For root the order matters: the state folder is made and handed
 * over while root's rights are still there, then the groups and ids change, and the environment
 * follows last. Each step that can fail returns its problem as text, and an empty optional means
 * success.
 */
#include "system_service_user.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SystemServiceUser {

namespace {

QString systemError()
{
    // Reads errno, so call it straight after the failed call, before anything else can overwrite
    // it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The folder is the service's own and nobody else's: made, or given back, with its owner and mode 0700.
std::optional<QString> prepareStateFolder(uid_t user, gid_t group)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path fails the folder check below
    // instead of redirecting chown and chmod elsewhere.
    if (::lstat(stateFolder, &info) != 0) {
        if (errno != ENOENT || ::mkdir(stateFolder, 0700) != 0 || ::lstat(stateFolder, &info) != 0)
            return QStringLiteral("could not make %1: %2").arg(QLatin1String(stateFolder), systemError());
    }
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(QLatin1String(stateFolder));
    // A folder root has just made belongs to root, so it takes this path too.
    if ((info.st_uid != user || info.st_gid != group) && ::chown(stateFolder, user, group) != 0)
        return QStringLiteral("could not give %1 to %2: %3")
            .arg(QLatin1String(stateFolder), QLatin1String(userName), systemError());
    // The mask includes the setuid, setgid and sticky bits: 0755 and 01700 are both reset to 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(stateFolder, 0700) != 0)
        return QStringLiteral("could not protect %1: %2").arg(QLatin1String(stateFolder), systemError());
    return std::nullopt;
}

void useServiceEnvironment(const passwd &account)
{
    // The same as the unit's Environment=; the rest of the XDG folders follow from HOME, as in the unit.
    const QByteArray home(stateFolder);
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/config");
    qputenv("USER", account.pw_name);
    qputenv("LOGNAME", account.pw_name);
    // These would still point at the caller's folders and session bus, for instance those of the
    // user who ran sudo.
    for (const char *name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "RUNTIME_DIRECTORY", "STATE_DIRECTORY"})
        qunsetenv(name);
    ::umask(0077);
}

} // namespace

bool isCurrentUser()
{
    const passwd *account = ::getpwnam(userName);
    return account && account->pw_uid == ::getuid();
}

std::optional<QString> become()
{
    const passwd *found = ::getpwnam(userName);
    if (!found)
        return QStringLiteral("the system service's user \"%1\" does not exist; it comes with the "
                              "quillbeam-bridge package")
            .arg(QLatin1String(userName));
    const passwd account = *found;
    // Both ids must match: a process with only its effective id switched is not yet fully this
    // user.
    if (::geteuid() == account.pw_uid && ::getuid() == account.pw_uid) {
        useServiceEnvironment(account);
        return std::nullopt;
    }
    if (::geteuid() != 0)
        return QStringLiteral("--system works as root (sudo) or as the user \"%1\"").arg(QLatin1String(userName));

    if (const auto problem = prepareStateFolder(account.pw_uid, account.pw_gid))
        return problem;
    // The user id goes last: once setuid has dropped root, the process may no longer set its
    // groups.
    if (::initgroups(account.pw_name, account.pw_gid) != 0 || ::setgid(account.pw_gid) != 0 ||
        ::setuid(account.pw_uid) != 0)
        return QStringLiteral("could not become the user \"%1\": %2").arg(QLatin1String(userName), systemError());
    // A process that could become root again has not dropped anything.
    if (::setuid(0) == 0 || ::geteuid() == 0)
        return QStringLiteral("could not give up root");
    useServiceEnvironment(account);
    return std::nullopt;
}

} // namespace SystemServiceUser
