#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

// Tells when the computer woke from sleep or the user's session became active again (after a switch of
// users), from logind over D-Bus. Without logind it stays silent: the bridge's own watchdog still copes.
class WakeMonitor : public QObject {
    Q_OBJECT
public:
    // Watches logind on `bus`: the system bus in the application, a private bus in tests.
    explicit WakeMonitor(QDBusConnection bus, QObject *parent = nullptr);

Q_SIGNALS:
    void woke();

private Q_SLOTS:
    void _prepareForSleep(bool starting);
    void _sessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                   const QStringList &invalidated);

private:
    void _watchSession(const QString &sessionPath);

    QDBusConnection bus_;
};
