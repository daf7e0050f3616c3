/*
 * Works out the kinds of active connection from the kernel's interface list and sysfs, and listens
 * on a netlink socket for signs that they changed. The two halves share no state:
 * connectionTypes() reads everything anew at each call, while fd_ and notifier_ serve the
 * listening alone. startListening() opens the socket, its notifier calls drain() when messages
 * wait, and drain() emits `changed`, upon which listeners ask for the types again.
 */
#include "linux_connectivity.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

QString errnoText(int error)
{
    return QString::fromStdString(std::system_category().message(error));
}

QString sysfsPath(const QString &interfaceName, const QString &entry)
{
    return QStringLiteral("/sys/class/net/") + interfaceName + QLatin1Char('/') + entry;
}

bool sysfsHas(const QString &interfaceName, const QString &entry)
{
    return QFileInfo::exists(sysfsPath(interfaceName, entry));
}

// An unreadable file gives the same empty text as an empty one. deviceType() then finds no
// DEVTYPE, and connectionType() fails to get a number from it.
QString sysfsRead(const QString &interfaceName, const QString &entry)
{
    QFile file(sysfsPath(interfaceName, entry));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}

// DEVTYPE from the interface's uevent ("wlan", "wwan", "bluetooth", "wireguard", "bridge", ...).
QString deviceType(const QString &interfaceName)
{
    const QStringList lines = sysfsRead(interfaceName, QStringLiteral("uevent")).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // The prefix is 8 characters long, so "DEVTYPE=wlan" gives "wlan".
        if (line.startsWith(QLatin1String("DEVTYPE=")))
            return line.mid(8);
    }
    return {};
}

// Raw IP over a cellular modem; newer than the C library's list of hardware types.
constexpr int hardwareTypeRawIp = 519;

bool hasPrefix(const QString &name, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

} // namespace

LinuxConnectivity::LinuxConnectivity(QObject *parent) : Connectivity(parent)
{}

LinuxConnectivity::~LinuxConnectivity()
{
    stopListening();
}

// The order of the tests matters: Wi-Fi cards and tap devices also report the Ethernet hardware
// type, so the specific signs are tried first and the number last. Tested by number first, a Wi-Fi
// card would come out as "ethernet".
QString LinuxConnectivity::connectionType(const QString &name)
{
    const QString devtype = deviceType(name);
    if (devtype == QLatin1String("wlan") || sysfsHas(name, QStringLiteral("wireless")) ||
        sysfsHas(name, QStringLiteral("phy80211")))
        return QStringLiteral("wifi");
    if (devtype == QLatin1String("wwan") || hasPrefix(name, {"wwan", "rmnet", "ccmni"}))
        return QStringLiteral("mobile");
    if (devtype == QLatin1String("bluetooth") || hasPrefix(name, {"bnep", "bt-pan"}))
        return QStringLiteral("bluetooth");
    if (devtype == QLatin1String("wireguard") || sysfsHas(name, QStringLiteral("tun_flags")) ||
        hasPrefix(name, {"tun", "tap", "wg", "ppp", "ipsec", "vti", "tailscale", "zt"}))
        return QStringLiteral("vpn");

    bool known = false;
    // `known` keeps an unreadable type from passing as hardware type 0.
    const int hardwareType = sysfsRead(name, QStringLiteral("type")).toInt(&known);
    if (!known)
        return QStringLiteral("other");
    switch (hardwareType) {
    case ARPHRD_ETHER:
        return QStringLiteral("ethernet");
    case ARPHRD_NONE: // layer-3 tunnels
    case ARPHRD_PPP:
        return QStringLiteral("vpn");
    case hardwareTypeRawIp:
        return QStringLiteral("mobile");
    default:
        return QStringLiteral("other");
    }
}

QCoro::Task<QStringList> LinuxConnectivity::connectionTypes()
{
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        throw std::runtime_error(("could not list interfaces: " + errnoText(errno)).toStdString());

    // getifaddrs() lists an interface once for each address, so one with two IPv4 addresses comes
    // up twice; the set keeps its name once.
    QSet<QString> connected;
    for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface without an address can have a null ifa_addr. One that has only IPv6
        // addresses is not counted as connected.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned int flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK))
            continue;
        // A link-local address alone is no network to reach anything on.
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        // The address is in network byte order; after ntohl() the shift leaves its first two
        // octets, the link-local prefix. Another address on the same interface has its own entry
        // and can still count.
        if ((ntohl(address->sin_addr.s_addr) >> 16) == 0xA9FE)
            continue;
        connected.insert(QString::fromLocal8Bit(entry->ifa_name));
    }
    freeifaddrs(interfaces);

    QSet<QString> types;
    for (const QString &name : connected)
        types.insert(connectionType(name));
    if (types.isEmpty())
        co_return QStringList{QStringLiteral("none")};
    QStringList result(types.begin(), types.end());
    // A QSet has no fixed order; sorting makes the same connections give the same list each time.
    result.sort();
    co_return result;
}

void LinuxConnectivity::startListening()
{
    if (notifier_)
        return;
    // Non-blocking is needed by drain(), which reads until the socket has nothing left and would
    // otherwise hang there.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        throw std::runtime_error(("netlink socket: " + errnoText(errno)).toStdString());
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // IPv4 address changes and link changes only, in line with connectionTypes(), which looks at
    // IPv4 alone.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(("netlink bind: " + errnoText(error)).toStdString());
    }
    // Stored only once bind() has succeeded, so after a failure there is nothing for
    // stopListening() to close.
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &LinuxConnectivity::drain);
}

void LinuxConnectivity::stopListening()
{
    // The notifier goes before the descriptor it watches is closed; otherwise it would be watching
    // a number the system may hand out again.
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void LinuxConnectivity::drain()
{
    // The messages themselves do not matter: any of them means "read the state again". Everything queued
    // is read now, so one burst of kernel messages makes one event.
    char buffer[16384];
    bool changedNow = false;
    for (;;) {
        const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
        if (received > 0) {
            changedNow = true;
            continue;
        }
        if (received == 0)
            break;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break;
        if (error == ENOBUFS) {
            // The kernel dropped messages because we read too slowly; a full re-read covers them.
            changedNow = true;
            continue;
        }
        // The notifier stays in place, so listening goes on. Messages read before the error still
        // lead to `changed` below.
        Q_EMIT failed(QStringLiteral("netlink: ") + errnoText(error));
        break;
    }
    if (changedNow)
        Q_EMIT changed();
}

std::shared_ptr<Connectivity> platformConnectivity()
{
    // Each call makes a separate object, which announces nothing until startListening() is called
    // on it.
    return std::make_shared<LinuxConnectivity>();
}
