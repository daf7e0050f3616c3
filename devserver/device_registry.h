#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

// A paired device as the back office knows it. Only the hash of its token is kept.
struct DeviceRecord {
    int id = 0;
    QString name;
    QString platform;
    QStringList capabilities;
    QByteArray tokenHash;
    bool revoked = false;
};

// The paired devices and the lookup of a device by the token it presents.
class DeviceRegistry {
public:
    struct Issued {
        int deviceId = 0;
        QString token;
    };
    // Records a new device and hands out its token once; the token itself is not kept.
    Issued add(const QString &name, const QString &platform, const QStringList &capabilities);
    // The live device that owns this token, if any.
    std::optional<DeviceRecord> findByToken(const QString &token) const;
    std::optional<DeviceRecord> find(int deviceId) const;
    // The ids of the devices whose tokens still work, in pairing order.
    std::vector<int> liveIds() const;
    // The token stops working for good.
    void revoke(int deviceId);

private:
    std::map<int, DeviceRecord> devices_;
    QHash<QByteArray, int> byTokenHash_;
    int nextId_ = 1;
};
