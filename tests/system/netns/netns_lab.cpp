#include "netns_lab.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

namespace {

const QString labVariable = QStringLiteral("QUILLBEAM_NETNS_LAB");

struct IpResult {
    bool ok;
    QString output;
};

IpResult runIp(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(10000))
        return {false, QStringLiteral("ip did not run: ") + process.errorString()};
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output};
}

} // namespace

void NetnsLab::ip(const QStringList &arguments)
{
    const IpResult result = runIp(arguments);
    if (!result.ok)
        throw std::runtime_error(("ip " + arguments.join(QLatin1Char(' ')) + ": " + result.output).toStdString());
}

QString &NetnsLab::refusal()
{
    static QString reason;
    return reason;
}

std::optional<NetnsLab> NetnsLab::create(QString *refusalText)
{
    const QString stem = QStringLiteral("qbnet-%1-").arg(QCoreApplication::applicationPid());
    NetnsLab lab{stem + QStringLiteral("bridge"), stem + QStringLiteral("printers"), stem + QStringLiteral("silent")};

    const IpResult first = runIp({"netns", "add", lab.bridge});
    if (!first.ok) {
        *refusalText = QStringLiteral("the kernel refused a network namespace (needs root): ") + first.output;
        return std::nullopt;
    }
    try {
        ip({"netns", "add", lab.printers});
        ip({"netns", "add", lab.silent});
        const auto in = [](const QString &ns, QStringList arguments) { ip(QStringList{"-n", ns} + arguments); };
        for (const QString &ns : {lab.bridge, lab.printers, lab.silent})
            in(ns, {"link", "set", "lo", "up"});

        in(lab.bridge, {"link", "add", "lan0", "type", "veth", "peer", "name", "p0", "netns", lab.printers});
        in(lab.bridge, {"link", "add", "lan1", "type", "veth", "peer", "name", "p1", "netns", lab.printers});
        in(lab.bridge, {"link", "add", "lan2", "type", "veth", "peer", "name", "s0", "netns", lab.silent});

        in(lab.bridge, {"addr", "add", lanBridge + "/24", "dev", "lan0"});
        in(lab.bridge, {"addr", "add", routedBridge + "/24", "dev", "lan1"});
        in(lab.bridge, {"addr", "add", silentBridge + "/24", "dev", "lan2"});
        in(lab.printers, {"addr", "add", lanPrinter + "/24", "dev", "p0"});
        in(lab.printers, {"addr", "add", "10.77.0.10/24", "dev", "p1"});
        in(lab.printers, {"addr", "add", routedPrinter + "/32", "dev", "lo"});
        in(lab.silent, {"addr", "add", silentPrinter + "/24", "dev", "s0"});
        for (const QString &link : QStringList{"lan0", "lan1", "lan2"})
            in(lab.bridge, {"link", "set", link, "up"});
        for (const QString &link : QStringList{"p0", "p1"})
            in(lab.printers, {"link", "set", link, "up"});
        in(lab.silent, {"link", "set", "s0", "up"});

        // 172.20.0.10 is reachable only from 10.77.0.2: there is no route to it for any other source.
        in(lab.bridge, {"rule", "add", "from", routedBridge, "lookup", "177"});
        in(lab.bridge, {"route", "add", "172.20.0.0/24", "via", "10.77.0.10", "dev", "lan1", "table", "177"});
        // The silent printer receives connection requests but its answers are dropped.
        in(lab.silent, {"route", "add", "blackhole", silentBridge + "/32"});
    } catch (...) {
        lab.destroy();
        throw;
    }
    return lab;
}

void NetnsLab::destroy() const
{
    // Deleting a namespace deletes its interfaces, and a veth pair goes with either end.
    for (const QString &ns : {bridge, printers, silent})
        runIp({"netns", "delete", ns});
}

int NetnsLab::runInside(const QStringList &arguments) const
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(labVariable, QStringList{bridge, printers, silent}.join(QLatin1Char(',')));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral("ip"),
                QStringList{"netns", "exec", bridge, QCoreApplication::applicationFilePath()} + arguments);
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit)
        return 1;
    return child.exitCode();
}

std::optional<NetnsLab> NetnsLab::current()
{
    const QStringList names = qEnvironmentVariable(labVariable.toLatin1().constData()).split(QLatin1Char(','));
    if (names.size() != 3)
        return std::nullopt;
    return NetnsLab{names[0], names[1], names[2]};
}
