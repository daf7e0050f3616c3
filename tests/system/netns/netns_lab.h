#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Three network namespaces of the test's own: the bridge's, a printer's and a silent printer's.
//
//   bridge                          printers
//   lan0 192.168.77.2/24  ───────── p0 192.168.77.10/24
//   lan1 10.77.0.2/24     ───────── p1 10.77.0.10/24     lo 172.20.0.10/32 (routed: only from 10.77.0.2)
//   lan2 10.88.0.2/24     ───────── s0 10.88.0.10/24     (silent: its replies to the bridge go nowhere)
struct NetnsLab {
    QString bridge;
    QString printers;
    QString silent;

    static inline const QString lanBridge = QStringLiteral("192.168.77.2");
    static inline const QString lanPrinter = QStringLiteral("192.168.77.10");
    static inline const QString routedBridge = QStringLiteral("10.77.0.2");
    static inline const QString routedPrinter = QStringLiteral("172.20.0.10");
    static inline const QString silentBridge = QStringLiteral("10.88.0.2");
    static inline const QString silentPrinter = QStringLiteral("10.88.0.10");

    // Makes the namespaces under names unique to this process. None when the kernel refuses namespaces
    // (the reason is in `refusal`); throws when a later step fails.
    static std::optional<NetnsLab> create(QString *refusal);
    void destroy() const;

    // Runs this program again inside the bridge namespace and returns its exit code.
    int runInside(const QStringList &arguments) const;

    // The lab this process runs inside, when it does.
    static std::optional<NetnsLab> current();

    // Why the tests cannot run here; empty when they can.
    static QString &refusal();

    // Runs `ip` with the arguments; throws with its error output when it fails.
    static void ip(const QStringList &arguments);
};
