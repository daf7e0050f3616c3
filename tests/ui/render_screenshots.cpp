// Renders the pairing screen and the console, light and dark, into PNG files for the README.
// Usage: quillbeam_ui_screenshots OUTPUT_FOLDER   (scripts/screenshots runs it under Xvfb)
#include "bridge/app/bridge_app.h"
#include "bridge/app/ui_main.h"
#include "bridge/screens/pairing_screen.h"
#include "bridge/services/bridge_runtime.h"
#include "bridge/services/daemon.h"
#include "bridge/services/settings_store.h"
#include "bridge/services/update_service.h"
#include "plugins/deep_links/deep_link_service.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/fake_collaborators.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// A host that answers at once and keeps the Dock icon.
class ShownDaemon final : public Daemon {
public:
    QCoro::Task<> init(Callback, Callback, Callback, Callback) override { co_return; }
    QCoro::Task<> publish(BridgeStatus) override { co_return; }
    QCoro::Task<bool> enablePersistence() override { co_return true; }
    QCoro::Task<> disablePersistence() override { co_return; }
    QCoro::Task<bool> isDockIconVisible() override { co_return true; }
    QCoro::Task<> setDockIconVisible(bool) override { co_return; }
    QCoro::Task<> quitApplication() override { co_return; }
    DaemonGuarantees guarantees() const override { return {}; }
};

// A bridge that has been printing for a while: a session, two printers of which one answers, a live connection.
void giveHistory(BridgeRuntime &runtime)
{
    BridgeSession session;
    session.deviceName = QStringLiteral("Front counter Mac");
    session.profileName = QStringLiteral("Corner Bakery");
    session.userName = QStringLiteral("Maya Lindqvist");
    session.capabilities = {QStringLiteral("print_relay"), QStringLiteral("background")};
    runtime.session = session;

    BridgePrinter kitchen;
    kitchen.id = 1;
    kitchen.name = QStringLiteral("Kitchen");
    kitchen.ip = QStringLiteral("192.168.1.50");
    kitchen.reachable = true;
    BridgePrinter counter;
    counter.id = 2;
    counter.name = QStringLiteral("Counter");
    counter.ip = QStringLiteral("192.168.1.51");
    counter.reachable = true;
    runtime.printers = {kitchen, counter};
    runtime.reachableIds = {1, 2};
    runtime.reachabilityCheckedAt = runtime.scheduler->monotonicNow() - std::chrono::seconds(40);
    runtime.running = true;
    runtime.pushConnected = true;
    runtime.status = BridgeStatus::idle;
    runtime.logLines = {
        QStringLiteral("09:42:18  Printed job 1047"),
        QStringLiteral("09:42:17  Push: print job queued"),
        QStringLiteral("09:31:05  Printed job 1046"),
        QStringLiteral("09:31:04  Printed job 1045"),
        QStringLiteral("09:31:04  Push: print job queued"),
        QStringLiteral("09:12:40  2 of 2 printers reachable"),
        QStringLiteral("09:12:39  Network changed, checking printers"),
        QStringLiteral("08:58:02  Bridge started"),
    };
}

bool render(QQmlEngine &engine, BridgeApp &app, int colorScheme, QSize size, const QString &file,
            const std::function<void()> &prepare = {})
{
    QQuickWindow window;
    window.setTitle(app.title());
    window.resize(size);
    QQuickItem *root = createBridgeAppView(engine, &app);
    if (!root)
        return false;
    root->setProperty("colorScheme", colorScheme);
    root->setParentItem(window.contentItem());
    root->setSize(size);
    window.show();
    if (prepare)
        prepare();
    // Let the stack's transitions, the restore and the first frames finish.
    QTest::qWait(700);
    const QImage image = window.grabWindow();
    delete root;
    return !image.isNull() && image.save(file);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: quillbeam_ui_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    useBridgeStyle();
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    QTemporaryDir settings;
    SettingsStore::use(std::make_shared<QSettingsPreferences>(settings.filePath(QStringLiteral("bridge.ini"))),
                       std::make_shared<MemorySecureStore>());
    QCoro::waitFor(SettingsStore::rememberServer(QStringLiteral("https://bakery.example.com")));

    RuntimeCollaborators collaborators;
    collaborators.scheduler = Scheduler::system();
    collaborators.monitor = std::make_shared<FakeNetworkWatcher>();
    BridgeRuntime runtime(collaborators);
    giveHistory(runtime);
    UpdateService updates;
    updates.state = UpdateState::available;
    updates.availableVersion = QStringLiteral("1.4.0");
    ShownDaemon daemon;
    DeepLinkService links;
    const auto services = [&] {
        return BridgeAppServices{&runtime, &updates, &daemon, &links, PairingService(), ConsoleActions::defaults()};
    };

    QQmlEngine engine;
    int failures = 0;
    const struct {
        const char *name;
        int scheme; // Material.Light, Material.Dark
    } themes[] = {{"light", 0}, {"dark", 1}};
    for (const auto &theme : themes) {
        BridgeApp pairing(false, services());
        const bool pairingOk = render(engine, pairing, theme.scheme, QSize(520, 660),
                                      out.filePath(QStringLiteral("pairing-%1.png").arg(theme.name)), [&] {
                                          auto *screen = qobject_cast<PairingScreen *>(pairing.top());
                                          screen->editCode(QStringLiteral("K7X2M9"));
                                          screen->setNameText(QStringLiteral("Front counter Mac"));
                                      });
        BridgeApp console(true, services());
        const bool consoleOk = render(engine, console, theme.scheme, QSize(560, 1180),
                                      out.filePath(QStringLiteral("console-%1.png").arg(theme.name)));
        failures += !pairingOk + !consoleOk;
    }
    SettingsStore::use(nullptr, nullptr);
    std::printf("%s\n", failures ? "some screenshots failed" : "screenshots written");
    return failures ? 1 : 0;
}
