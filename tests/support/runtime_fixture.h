#pragma once

#include "bridge/core/debug_output.h"
#include "bridge/runtime/bridge_runtime.h"
#include "support/bridge_runtime_test_access.h"
#include "support/fake_bridge_api.h"
#include "support/fake_collaborators.h"
#include "support/virtual_scheduler.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

// A runtime on virtual time with fake server, network, probe and printers, and settings in a
// temporary folder. Every test ends with the runtime stopped, so nothing runs on into the next test.
class RuntimeFixture : public ::testing::Test {
protected:
    RuntimeFixture();
    ~RuntimeFixture() override;

    // The fakes, for further runtimes a test makes.
    RuntimeCollaborators collaborators();
    // Stores a server address and a credential, as pairing does.
    void pair(const QString &serverUrl = QStringLiteral("https://shop.example"),
              const QString &token = QStringLiteral("device-token"));
    // Starts the runtime and lets it finish connecting.
    void startAndSettle();
    void settle() { scheduler->runPending(); }
    // Gives the session a usable realtime configuration and the runtime a live connection that comes up.
    void enablePush();
    // A business with one reachable networked printer.
    void givePrinter(qint64 id = 1, const QString &ip = QStringLiteral("192.168.1.50"));
    static PrintJob job(qint64 id, qint64 printerId = 1, const QString &ip = QStringLiteral("192.168.1.50"));

    QTemporaryDir configDir;
    DebugCapture debug;
    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
    // Every jittered delay at its ceiling (the delays as they were before jitter); tests of the ranges
    // hand in a seeded source.
    std::shared_ptr<RandomSource> random = RandomSource::fixed(1.0);
    std::shared_ptr<FakeNetworkWatcher> monitor = std::make_shared<FakeNetworkWatcher>();
    std::shared_ptr<FakePrinterProbe> probe = FakePrinterProbe::make(scheduler);
    std::vector<FakePrinterTransport::Delivery> deliveries;
    Duration printDuration{0};
    // Per printer address, instead of `printDuration`.
    QHash<QString, Duration> printDurationFor;
    // Called as each job's connection would open; may throw.
    std::function<void(const QString &host)> connecting;
    // Every client the runtime made, oldest first, each on the standing script `server`.
    std::vector<std::shared_ptr<FakeBridgeApi::Client>> clients;
    std::shared_ptr<FakeBridgeApi> server = std::make_shared<FakeBridgeApi>(scheduler);
    std::vector<std::shared_ptr<FakePushClient>> pushes; // every live connection made, oldest first
    // The outcome outbox, on disk in the temporary folder and dated by virtual time.
    std::shared_ptr<OutcomeOutbox> outbox = std::make_shared<OutcomeOutbox>(
        configDir.filePath(QStringLiteral("state")), [clock = scheduler] { return clock->now(); });
    bool pushComesUp = true;
    std::unique_ptr<BridgeRuntime> runtime;
    QList<BridgeStatus> published;
    int notifications = 0;
};
