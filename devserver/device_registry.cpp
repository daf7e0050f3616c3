/*
 * Keeps device records by id and, beside them, an index from token hash to id. add() fills both,
 * and findByToken() goes through the index and then find(). revoke() removes the index entry but
 * only marks the record, so find() and liveIds() have to pass over marked ones.
 */
#include "device_registry.h"

#include "device_token.h"

DeviceRegistry::Issued DeviceRegistry::add(const QString &name, const QString &platform,
                                           const QStringList &capabilities)
{
    const QString token = device_token::generate();
    DeviceRecord device;
    device.id = nextId_++;
    device.name = name;
    device.platform = platform;
    device.capabilities = capabilities;
    device.tokenHash = device_token::hash(token);
    byTokenHash_.insert(device.tokenHash, device.id);
    devices_.emplace(device.id, device);
    return {device.id, token};
}

std::optional<DeviceRecord> DeviceRegistry::findByToken(const QString &token) const
{
    if (token.isEmpty())
        return std::nullopt;
    const auto found = byTokenHash_.constFind(device_token::hash(token));
    if (found == byTokenHash_.constEnd())
        return std::nullopt;
    return find(found.value());
}

std::optional<DeviceRecord> DeviceRegistry::find(int deviceId) const
{
    const auto found = devices_.find(deviceId);
    if (found == devices_.end() || found->second.revoked)
        return std::nullopt;
    return found->second;
}

std::vector<int> DeviceRegistry::liveIds() const
{
    // The map is sorted by id and ids only count up, which is what makes this pairing order.
    std::vector<int> ids;
    for (const auto &[id, device] : devices_) {
        if (!device.revoked)
            ids.push_back(id);
    }
    return ids;
}

void DeviceRegistry::revoke(int deviceId)
{
    const auto found = devices_.find(deviceId);
    // An unknown id is ignored, and revoking twice changes nothing more.
    if (found == devices_.end())
        return;
    found->second.revoked = true;
    byTokenHash_.remove(found->second.tokenHash);
}
