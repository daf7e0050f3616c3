#pragma once

#include "plugins/connectivity/connectivity.h"

class QSocketNotifier;

// Connection types from the interfaces that are up and hold an IPv4 address; change events from the
// kernel's routing socket, which reports every address and link change.
class LinuxConnectivity final : public Connectivity {
    Q_OBJECT
public:
    explicit LinuxConnectivity(QObject *parent = nullptr);
    ~LinuxConnectivity() override;

    QCoro::Task<QStringList> connectionTypes() override;
    void startListening() override;
    void stopListening() override;

    // The kind of connection an interface provides, from its name and what /sys/class/net says about it.
    static QString connectionType(const QString &interfaceName);

private:
    void drain();

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
