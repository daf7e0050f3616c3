#pragma once

#include "bridge/models/bridge_session.h"
#include "bridge/models/service_health.h"
#include "bridge/host_link/daemon.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// One capability the server can record for a device, as the console explains it.
struct CapabilityDescription {
    QString key;
    QString title;
    QString description;
};

// Everything the console shows and every action it offers; the console host supplies a new set on each rebuild.
struct ConsoleInputs {
    std::optional<BridgeSession> session;
    QList<ServiceHealth> health;
    std::function<QCoro::Task<>()> onRefresh;
    std::function<void()> onUnpair;
    QString statusLabel;
    QStringList log; // newest first
    DaemonGuarantees guarantees;
    std::optional<QString> batteryWarning;
    bool running = false;
    std::function<void()> onStart;
    std::function<void()> onStop;
    std::function<void()> onQuit;
    std::optional<QString> dockToggleLabel;
    std::optional<bool> dockIconVisible;
    std::function<void(bool)> onDockIconVisibleChanged;
};

// The console page: who the device is paired as, health, capabilities, keep-running guarantees, the newest
// activity and the controls. A pure view of its inputs; it holds no state of its own apart from a refresh
// in progress and whether the quit question is open.
class ConsoleScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by ConsoleHost")
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(QString headerSubtitle READ headerSubtitle NOTIFY changed)
    Q_PROPERTY(QString batteryWarning READ batteryWarning NOTIFY changed)
    Q_PROPERTY(bool hasBatteryWarning READ hasBatteryWarning NOTIFY changed)
    Q_PROPERTY(QVariantList health READ health NOTIFY changed)
    Q_PROPERTY(QVariantList capabilities READ capabilities NOTIFY changed)
    Q_PROPERTY(QVariantList guarantees READ guarantees NOTIFY changed)
    Q_PROPERTY(QStringList log READ log NOTIFY changed)
    Q_PROPERTY(bool dockSwitchVisible READ dockSwitchVisible NOTIFY changed)
    Q_PROPERTY(QString dockToggleLabel READ dockToggleLabel NOTIFY changed)
    Q_PROPERTY(bool dockIconVisible READ dockIconVisible NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool quitQuestionOpen READ quitQuestionOpen NOTIFY quitQuestionOpenChanged)
public:
    static constexpr int shownLogLines = 40;
    static const QList<CapabilityDescription> &capabilityDescriptions();
    // The text of a health level for the view: "good", "warning", "down" or "neutral".
    static QString levelName(HealthLevel level);

    explicit ConsoleScreen(QObject *parent = nullptr);

    // Replaces every input and tells the view.
    void rebuild(ConsoleInputs inputs);
    const ConsoleInputs &inputs() const { return inputs_; }

    QString statusLabel() const { return inputs_.statusLabel; }
    QString title() const { return QStringLiteral("Bridge — ") + inputs_.statusLabel; }
    bool running() const { return inputs_.running; }
    bool hasSession() const { return inputs_.session.has_value(); }
    QString headerTitle() const;
    QString headerSubtitle() const;
    QString batteryWarning() const { return inputs_.batteryWarning.value_or(QString()); }
    bool hasBatteryWarning() const { return inputs_.batteryWarning.has_value(); }
    QVariantList health() const;
    QVariantList capabilities() const;
    QVariantList guarantees() const;
    QStringList log() const { return inputs_.log.mid(0, shownLogLines); }
    // The Dock switch is shown once the host has answered the visibility query.
    bool dockSwitchVisible() const { return inputs_.dockToggleLabel && inputs_.dockIconVisible; }
    QString dockToggleLabel() const { return inputs_.dockToggleLabel.value_or(QString()); }
    bool dockIconVisible() const { return inputs_.dockIconVisible.value_or(true); }
    bool refreshing() const { return refreshing_ > 0; }

    // "Check again", the refresh gesture and its keyboard shortcut; `refreshing` holds until it completes.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void unpair();
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Both ways to quit ask first: the view shows the question and answers with `answerQuit`.
    Q_INVOKABLE void requestQuit();
    // true: "Quit" was chosen; false: "Cancel". Dismissing the question answers nothing.
    Q_INVOKABLE void answerQuit(bool quit);
    Q_INVOKABLE void dismissQuit();
    // The quit question is on screen: asked and neither answered nor dismissed. A new view shows it again.
    bool quitQuestionOpen() const { return quitQuestionOpen_; }
    Q_INVOKABLE void setDockIconVisible(bool visible);

Q_SIGNALS:
    void changed();
    void refreshingChanged();
    void quitConfirmationRequested();
    void quitQuestionOpenChanged();

private:
    QCoro::Task<> _refresh();
    void _setQuitQuestionOpen(bool open);

    ConsoleInputs inputs_;
    int refreshing_ = 0;
    bool quitQuestionOpen_ = false;
};
