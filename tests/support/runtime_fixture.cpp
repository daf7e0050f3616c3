#include "runtime_fixture.h"

#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"

RuntimeFixture::RuntimeFixture()
{
    SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir.filePath(QStringLiteral("bridge.ini"))),
                       std::make_shared<MemorySecureStore>());

    runtime = std::make_unique<BridgeRuntime>(collaborators());
    runtime->setOnStatusChanged([this](BridgeStatus status) { published << status; });
    runtime->addListener([this] { ++notifications; });
}

RuntimeCollaborators RuntimeFixture::collaborators()
{
    RuntimeCollaborators collaborators;
    collaborators.scheduler = scheduler;
    collaborators.probe = probe;
    collaborators.monitor = monitor;
    collaborators.printerFactory = [this](const QString &host, const std::optional<QHostAddress> &source) {
        return std::make_shared<FakePrinterTransport>(scheduler, host, source, deliveries,
                                                      printDurationFor.value(host, printDuration), connecting);
    };
    // Each client shares the standing script, so a test can prepare answers before the client exists.
    collaborators.apiFactory = [this](const QString &, const QString &token) -> std::shared_ptr<BridgeApi> {
        clients.push_back(std::make_shared<FakeBridgeApi::Client>(server, token));
        return clients.back();
    };
    collaborators.pushFactory = [this] {
        auto push = std::make_shared<FakePushClient>();
        push->comesUp = pushComesUp;
        pushes.push_back(push);
        return push;
    };
    collaborators.outbox = outbox;
    collaborators.random = random;
    return collaborators;
}

RuntimeFixture::~RuntimeFixture()
{
    runToEnd(*scheduler, runtime->stop());
    scheduler->advance(std::chrono::minutes(5));
    SettingsStore::use(nullptr, nullptr);
}

void RuntimeFixture::pair(const QString &serverUrl, const QString &token)
{
    runToEnd(*scheduler, SettingsStore::storePairing(serverUrl, token));
}

void RuntimeFixture::startAndSettle()
{
    runToEnd(*scheduler, runtime->start());
}

void RuntimeFixture::enablePush()
{
    RealtimeChannel channel;
    channel.purpose = RealtimePurpose::print;
    channel.name = QStringLiteral("bridge.7");
    channel.event = QStringLiteral("print.queued");
    RealtimeConfig config;
    config.key = QStringLiteral("app-key");
    config.host = QStringLiteral("127.0.0.1");
    config.channels = {channel};
    config.authEndpoint = QStringLiteral("https://shop.example/broadcasting/auth");
    server->sessionAnswer.realtime = config;
}

void RuntimeFixture::givePrinter(qint64 id, const QString &ip)
{
    BridgePrinter printer;
    printer.id = id;
    printer.name = QStringLiteral("Kitchen");
    printer.ip = ip;
    server->printersAnswer.append(printer);
    probe->routes.insert(id, QHostAddress(QStringLiteral("192.168.1.20")));
}

PrintJob RuntimeFixture::job(qint64 id, qint64 printerId, const QString &ip)
{
    PrintJob job;
    job.id = id;
    job.printerId = printerId;
    job.printerIp = ip;
    job.escpos = QStringLiteral("G0AK"); // ESC @ LF
    return job;
}
