#include "generated_plugins.h"

#include "bridge/core/debug_output.h"
#include "bridge/settings/settings_store.h"
#include "embedding/logic_host.h"
#include "plugins/app_info/application_info.h"
#include "plugins/connectivity/connectivity.h"
#include "plugins/deep_links/deep_link_service.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/sleep_inhibitor/platform_sleep_inhibitor.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <QScreen>
#include <QUrl>

#include <functional>

namespace {

using UrlLauncher = std::function<bool(const QUrl &)>;

// The host's "quillbeam:" links reach the logic library's listener through the one process-wide service.
void registerDeepLinks(PluginRegistrar &registrar)
{
    registrar.publish(std::shared_ptr<DeepLinkService>(&DeepLinkService::instance(), [](DeepLinkService *) {}));
}

// The connectivity the runtime's network monitor watches.
void registerConnectivity(PluginRegistrar &registrar)
{
    std::shared_ptr<Connectivity> connectivity = platformConnectivity();
    installProcessConnectivity(connectivity);
    registrar.publish(connectivity);
}

// Nothing in this system reads codes with a camera: the registrar keeps its name and nothing more.
void registerBarcodeScanner(PluginRegistrar &)
{}

void registerAppInfo(PluginRegistrar &registrar)
{
    registrar.publish(std::make_shared<ApplicationInfo>(ApplicationInfo::current()));
}

// The screen the window opens on; a screen that is unplugged leaves an empty pointer.
void registerScreenInfo(PluginRegistrar &registrar)
{
    registrar.publish(std::make_shared<QPointer<QScreen>>(QGuiApplication::primaryScreen()));
}

// The settings and the device credential, in the stores the logic library's settings store uses.
void registerPreferences(PluginRegistrar &registrar)
{
    std::shared_ptr<Preferences> preferences = QSettingsPreferences::platformDefault();
    SettingsStore::use(preferences, SettingsStore::platformSecureStore());
    registrar.publish(preferences);
}

// The tray item belongs to the host's launch, which builds it after the plug-ins; the logic library
// reaches it only through "setStatus" on the channel.
void registerSystemTray(PluginRegistrar &)
{}

void registerUrlLauncher(PluginRegistrar &registrar)
{
    registrar.publish(std::make_shared<UrlLauncher>([](const QUrl &url) { return QDesktopServices::openUrl(url); }));
}

// The window that shows the logic library's view, while there is one: it is built when first shown and
// released a while after it is closed.
void registerWindowManager(PluginRegistrar &registrar, std::function<QWindow *()> currentWindow)
{
    registrar.publish(std::make_shared<std::function<QWindow *()>>(std::move(currentWindow)));
}

} // namespace

void RegisterGeneratedPlugins(LogicHost &registry, std::function<QWindow *()> currentWindow)
{
    const std::pair<const char *, std::function<void(PluginRegistrar &)>> plugins[] = {
        {"deep_links", registerDeepLinks},
        {"connectivity", registerConnectivity},
        {"barcode_scanner", registerBarcodeScanner},
        {"app_info", registerAppInfo},
        {"screen_info", registerScreenInfo},
        {"preferences", registerPreferences},
        {"system_tray", registerSystemTray},
        {"url_launcher", registerUrlLauncher},
        {"window_manager",
         [&currentWindow](PluginRegistrar &registrar) { registerWindowManager(registrar, currentWindow); }},
    };
    for (const auto &[name, registerWith] : plugins)
        registerWith(registry.registrarFor(QString::fromLatin1(name)));
    // Not a plug-in the interface calls: the runtime keeps the computer awake with it while printing.
    installProcessSleepInhibitor(platformSleepInhibitor(debugPrint));
}
