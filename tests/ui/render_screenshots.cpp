// Renders the pairing screen and the console, light and dark, into PNG files for the README, with the scene
// graph the desktop application uses by default (QT_QUICK_BACKEND chooses another).
// Usage: quillbeam_ui_screenshots OUTPUT_FOLDER           (scripts/screenshots runs it under Xvfb)
//        quillbeam_ui_screenshots --checks OUTPUT_FOLDER  also the quit question, and beside each picture
//                                                         where its named parts are (NAME.regions.json)
//        quillbeam_ui_screenshots --compare FOLDER FOLDER compares two such renders (renderers_agree_test.sh)
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/host_link/daemon.h"
#include "bridge/settings/settings_store.h"
#include "bridge/runtime/update_service.h"
#include "plugins/deep_links/deep_link_service.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/bridge_runtime_test_access.h"
#include "support/fake_collaborators.h"
#include "ui/app/bridge_app.h"
#include "ui/app/console_host.h"
#include "ui/app/ui_main.h"
#include "ui/screens/pairing_screen.h"

#include "embedding/view/scene_graph.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    using Access = BridgeRuntimeTestAccess;
    BridgeSession session;
    session.deviceName = QStringLiteral("Front counter Mac");
    session.profileName = QStringLiteral("Corner Bakery");
    session.userName = QStringLiteral("Maya Lindqvist");
    session.capabilities = {QStringLiteral("print_relay"), QStringLiteral("background")};
    Access::session(runtime) = session;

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
    Access::printers(runtime) = {kitchen, counter};
    Access::reachableIds(runtime) = {1, 2};
    Access::reachabilityCheckedAt(runtime) = Access::scheduler(runtime)->monotonicNow() - std::chrono::seconds(40);
    Access::running(runtime) = true;
    Access::pushConnected(runtime) = true;
    Access::status(runtime) = BridgeStatus::idle;
    // Oldest first, as they were written.
    const std::pair<const char *, const char *> activity[] = {
        {"08:58:02", "Bridge started"},
        {"09:12:39", "Network changed, checking printers"},
        {"09:12:40", "2 of 2 printers reachable"},
        {"09:31:04", "Push: print job queued"},
        {"09:31:04", "Printed job 1045"},
        {"09:31:05", "Printed job 1046"},
        {"09:42:17", "Push: print job queued"},
        {"09:42:18", "Printed job 1047"},
    };
    for (const auto &[time, message] : activity)
        Access::logLines(runtime).add(QDateTime(QDate(2026, 3, 2), QTime::fromString(QLatin1String(time))),
                                      QString::fromUtf8(message));
}

// The parts whose colours must not depend on the renderer: the title bar, the chips, the buttons, the switch,
// the cards and the quit question.
const char *const namedParts[] = {"titleBar",     "suggestedChip0", "suggestedChip1", "recentChip0", "connectButton",
                                  "serverField",  "codeField",      "pairedHeader",   "healthCard",  "guaranteeCard",
                                  "activityCard", "powerCard",      "dockSwitch",     "quitDialog"};

bool withChecks = false;

// Where each named part lies in the window, for the renderer comparison.
void writeRegions(QQuickItem *root, const QString &file)
{
    QJsonObject regions;
    for (const char *name : namedParts) {
        QObject *found = root->findChild<QObject *>(QString::fromLatin1(name));
        // A popup is not an item; its own item holds its place.
        auto *item = qobject_cast<QQuickItem *>(found);
        if (!item && found)
            item = qvariant_cast<QQuickItem *>(found->property("background"));
        if (!item || !item->isVisible() || !item->window())
            continue;
        // Only what is inside the window can be compared.
        const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                                .intersected(QRectF(QPointF(0, 0), item->window()->size()));
        if (rect.width() < 4 || rect.height() < 4)
            continue;
        regions.insert(QString::fromLatin1(name), QJsonObject{{QStringLiteral("x"), qRound(rect.x())},
                                                              {QStringLiteral("y"), qRound(rect.y())},
                                                              {QStringLiteral("width"), qRound(rect.width())},
                                                              {QStringLiteral("height"), qRound(rect.height())}});
    }
    QFile out(QString(file).replace(QStringLiteral(".png"), QStringLiteral(".regions.json")));
    if (out.open(QIODevice::WriteOnly))
        out.write(QJsonDocument(regions).toJson());
}

bool render(QQmlEngine &engine, BridgeApp &app, int colorScheme, QSize size, const QString &file,
            const std::function<void()> &prepare = {}, const std::function<bool(QQuickItem *root)> &ready = {})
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
    // A popup's transitions take as long as the first frames let them.
    for (int pass = 0; ready && pass < 100 && !ready(root); ++pass)
        QTest::qWait(50);
    if (ready)
        QTest::qWait(100);
    const QImage image = window.grabWindow();
    if (withChecks)
        writeRegions(root, file);
    delete root;
    return !image.isNull() && image.save(file);
}

// How far apart two renders of one screen may be. Text is drawn differently (the GPU path rasterises glyphs
// from distance fields, the software path with the font engine), so pixels on glyph edges differ; all else
// must match. A part that one renderer leaves out (a white title bar, a missing switch handle, a chip
// without its fill) moves its mean colour far beyond the bound below.
constexpr int pixelTolerance = 48;      // per channel, before a pixel counts as different
constexpr double differentShare = 0.05; // of all pixels, for the whole screen
constexpr int meanTolerance = 10;       // per channel, for the mean colour of a named part

QColor meanColour(const QImage &image, const QRect &rect)
{
    qint64 r = 0, g = 0, b = 0, n = 0;
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            r += qRed(pixel);
            g += qGreen(pixel);
            b += qBlue(pixel);
            ++n;
        }
    if (n == 0)
        return {};
    return QColor(int(r / n), int(g / n), int(b / n));
}

int compareRenders(const QString &first, const QString &second)
{
    int failures = 0;
    int compared = 0;
    const QStringList pictures = QDir(first).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    for (const QString &name : pictures) {
        const QImage a = QImage(QDir(first).filePath(name)).convertToFormat(QImage::Format_RGB32);
        const QImage b = QImage(QDir(second).filePath(name)).convertToFormat(QImage::Format_RGB32);
        if (b.isNull() || a.size() != b.size()) {
            std::printf("%s: missing or of another size in %s\n", qPrintable(name), qPrintable(second));
            ++failures;
            continue;
        }
        ++compared;
        qint64 different = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                const int delta = std::max(
                    {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
                different += delta > pixelTolerance ? 1 : 0;
            }
        const double share = double(different) / double(qint64(a.width()) * a.height());
        const bool screenOk = share <= differentShare;
        std::printf("%s: %.2f%% of pixels differ (at most %.2f%%)%s\n", qPrintable(name), share * 100,
                    differentShare * 100, screenOk ? "" : "  FAILED");
        failures += screenOk ? 0 : 1;

        QFile sidecar(
            QDir(first).filePath(QString(name).replace(QStringLiteral(".png"), QStringLiteral(".regions.json"))));
        if (!sidecar.open(QIODevice::ReadOnly)) {
            std::printf("%s: no regions beside it\n", qPrintable(name));
            ++failures;
            continue;
        }
        const QJsonObject regions = QJsonDocument::fromJson(sidecar.readAll()).object();
        for (auto it = regions.begin(); it != regions.end(); ++it) {
            const QJsonObject r = it.value().toObject();
            const QRect rect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
                             r.value(QStringLiteral("width")).toInt(), r.value(QStringLiteral("height")).toInt());
            const QColor ca = meanColour(a, rect), cb = meanColour(b, rect);
            const int delta = std::max(
                {std::abs(ca.red() - cb.red()), std::abs(ca.green() - cb.green()), std::abs(ca.blue() - cb.blue())});
            const bool partOk = delta <= meanTolerance;
            std::printf("  %-16s %s vs %s%s\n", qPrintable(it.key()), qPrintable(ca.name()), qPrintable(cb.name()),
                        partOk ? "" : "  FAILED");
            failures += partOk ? 0 : 1;
        }
    }
    if (compared == 0) {
        std::printf("nothing to compare in %s\n", qPrintable(first));
        return 1;
    }
    std::printf("%s\n", failures ? "the renderers disagree" : "the renderers agree");
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0)
        return compareRenders(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    useSoftwareSceneGraphUnlessChosen();
    QGuiApplication application(argc, argv);
    withChecks = argc == 3 && std::strcmp(argv[1], "--checks") == 0;
    if (argc != 2 && !withChecks) {
        std::fprintf(stderr, "Usage: quillbeam_ui_screenshots [--checks] OUTPUT_FOLDER\n"
                             "       quillbeam_ui_screenshots --compare FOLDER FOLDER\n");
        return 2;
    }
    useBridgeStyle();
    const QDir out(QString::fromLocal8Bit(argv[argc - 1]));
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
        if (withChecks) {
            BridgeApp asking(true, services());
            failures += !render(
                engine, asking, theme.scheme, QSize(560, 900),
                out.filePath(QStringLiteral("console-quit-%1.png").arg(theme.name)),
                [&] {
                    auto *host = asking.findChild<ConsoleHost *>();
                    host->screen()->requestQuit();
                },
                [](QQuickItem *root) {
                    QObject *dialog = root->findChild<QObject *>(QStringLiteral("quitDialog"));
                    return dialog && dialog->property("opened").toBool();
                });
        }
    }
    SettingsStore::use(nullptr, nullptr);
    std::printf("%s\n", failures ? "some screenshots failed" : "screenshots written");
    return failures ? 1 : 0;
}
