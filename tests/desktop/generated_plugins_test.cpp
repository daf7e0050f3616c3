// The native plug-ins: the nine names in their order, each registrar with the facility that serves it,
// and the four the logic library uses installed where it reaches them.
#include "desktop/generated_plugins.h"

#include "bridge/settings/settings_store.h"
#include "embedding/view/view_controller.h"
#include "plugins/app_info/application_info.h"
#include "plugins/app_info/platform_name.h"
#include "plugins/connectivity/connectivity.h"
#include "plugins/deep_links/deep_link_service.h"
#include "plugins/preferences/preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "plugins/preferences/qsettings_preferences.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(GeneratedPlugins, EachOfTheNineIsBackedByWhatServesIt)
{
    QTemporaryDir folder;
    // Another store in use before registration: registration must put the platform's in its place.
    SettingsStore::use(std::make_shared<QSettingsPreferences>(folder.filePath(QStringLiteral("other.ini"))),
                       std::make_shared<MemorySecureStore>());
    QQuickWindow window;
    ViewController controller({[]() -> QCoro::Task<> { co_return; }, [](QQmlEngine &) { return new QQuickItem; }});
    RegisterGeneratedPlugins(controller.logicHost(), [&controller]() -> QWindow * { return controller.window(); });

    EXPECT_EQ(controller.pluginNames(),
              (QStringList{"deep_links", "connectivity", "barcode_scanner", "app_info", "screen_info", "preferences",
                           "system_tray", "url_launcher", "window_manager"}));

    // Used by the logic library.
    EXPECT_EQ(controller.registrarFor("deep_links").facility<DeepLinkService>().get(), &DeepLinkService::instance());

    const auto connectivity = controller.registrarFor("connectivity").facility<Connectivity>();
    ASSERT_NE(connectivity, nullptr);
    EXPECT_EQ(takeProcessConnectivity(), connectivity)
        << "the runtime's monitor does not watch the plug-in's connectivity";
    EXPECT_NE(takeProcessConnectivity(), connectivity) << "a second monitor must not share it";

    const auto info = controller.registrarFor("app_info").facility<ApplicationInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->platform, platformName());
    EXPECT_EQ(info->bundleIdentifier, "com.quillbeam.quillbeamBridge");

    const auto preferences = controller.registrarFor("preferences").facility<Preferences>();
    ASSERT_NE(preferences, nullptr);
    preferences->setString(QStringLiteral("server_url"), QStringLiteral("https://shop.example"));
    EXPECT_EQ(QCoro::waitFor(SettingsStore::serverUrl()), QStringLiteral("https://shop.example"));

    // Not called by the logic library: what the host has, or nothing.
    // The window as it comes and goes: none before the first show, then the attached one.
    const auto windowManager = controller.registrarFor("window_manager").facility<std::function<QWindow *()>>();
    ASSERT_NE(windowManager, nullptr);
    EXPECT_EQ((*windowManager)(), nullptr);
    controller.attach(window);
    EXPECT_EQ((*windowManager)(), &window);
    const auto screen = controller.registrarFor("screen_info").facility<QPointer<QScreen>>();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->data(), QGuiApplication::primaryScreen());
    EXPECT_NE(controller.registrarFor("url_launcher").facility<std::function<bool(const QUrl &)>>(), nullptr);
    EXPECT_FALSE(controller.registrarFor("barcode_scanner").hasFacility());
    EXPECT_FALSE(controller.registrarFor("system_tray").hasFacility());

    preferences->remove(QStringLiteral("server_url"));
    SettingsStore::use(nullptr, nullptr);
    for (int pass = 0; pass < 20 && !controller.rootItem(); ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace
