#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

// The network as the bridge sees it: the active connection types and the local IPv4 addresses, both
// sorted, condensed into a key. Two snapshots are the same network exactly when their keys are equal.
class NetworkSnapshot {
public:
    NetworkSnapshot() = default; // the offline snapshot
    NetworkSnapshot(QStringList transports, QStringList addresses, QStringList linksDown = {});

    const QString &key() const { return key_; }
    const QStringList &transports() const { return transports_; }
    const QStringList &addresses() const { return addresses_; }
    // The interfaces that hold an address but carry nothing (no carrier: a cable pulled out; or set down),
    // sorted. Their addresses are not in `addresses`, and they are not part of the key: the addresses decide.
    const QStringList &linksDown() const { return linksDown_; }

    bool isOnline() const { return !addresses_.isEmpty(); }
    // Some local address is private (a LAN, not only mobile data).
    bool hasLocalNetwork() const;
    QString toString() const { return QStringLiteral("NetworkSnapshot(") + key_ + QStringLiteral(")"); }

    // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 100.64.0.0/10.
    static bool isPrivateV4(const QString &address);

    friend bool operator==(const NetworkSnapshot &a, const NetworkSnapshot &b) { return a.key_ == b.key_; }

private:
    QStringList transports_;
    QStringList addresses_;
    QStringList linksDown_;
    QString key_ = QStringLiteral("offline");
};

inline const NetworkSnapshot offlineSnapshot{};

Q_DECLARE_METATYPE(NetworkSnapshot)
