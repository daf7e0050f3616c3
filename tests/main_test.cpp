#include "bridge/main.h"
#include "support/runtime_fixture.h"

#include "bridge/services/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"

#include <QSettings>

using BridgeMain = RuntimeFixture;

TEST_F(BridgeMain, PurgesLegacyKeysFirstAndSaysSoOnce)
{
    {
        QSettings legacy(configDir.filePath(QStringLiteral("bridge.ini")), QSettings::IniFormat);
        legacy.setValue(QStringLiteral("quillbeam.device_token"), QStringLiteral("old"));
        legacy.setValue(QStringLiteral("quillbeam.connection_mode"), QStringLiteral("poll"));
    }
    const bool paired = runToEnd(*scheduler, bridgeMain(*runtime, [this](BridgeStatus s) { published << s; }));

    EXPECT_FALSE(paired);
    EXPECT_EQ(debug.linesStartingWith("[bridge] purged"), QStringList{"[bridge] purged legacy printer-token settings"});
    EXPECT_FALSE(runToEnd(*scheduler, SettingsStore::purgeLegacyKeys()));
}

TEST_F(BridgeMain, StartsThePairedRuntimeOnlyWhenAutoStartIsOn)
{
    struct Case {
        const char *name;
        bool paired;
        std::optional<bool> autoStart; // absent: never written
        bool expectRunning;
    };
    for (const Case &c : {Case{"paired, fresh installation", true, std::nullopt, true},
                          Case{"paired, auto start off", true, false, false},
                          Case{"not paired", false, true, false}}) {
        SCOPED_TRACE(c.name);
        runToEnd(*scheduler, runtime->stop());
        published.clear();
        {
            QSettings settings(configDir.filePath(QStringLiteral("bridge.ini")), QSettings::IniFormat);
            settings.remove(QStringLiteral("quillbeam.auto_start"));
            if (c.autoStart)
                settings.setValue(QStringLiteral("quillbeam.auto_start"), *c.autoStart);
        }
        pair(QStringLiteral("https://shop.example"), c.paired ? QStringLiteral("device-token") : QString());

        const bool paired = runToEnd(*scheduler, bridgeMain(*runtime, [this](BridgeStatus s) { published << s; }));
        settle();

        EXPECT_EQ(paired, c.paired);
        EXPECT_EQ(runtime->running, c.expectRunning);
        EXPECT_EQ(published.first(), BridgeStatus::notPaired) << "the host hears a status at once";
        if (c.expectRunning)
            EXPECT_EQ(published.last(), BridgeStatus::idle);
        else
            EXPECT_EQ(published, (QList<BridgeStatus>{BridgeStatus::notPaired, BridgeStatus::notPaired}));
    }
}
