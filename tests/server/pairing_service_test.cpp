/*
 * Drives PairingService with a scripted redeem callback in place of the server, and reads the
 * outcome back through SettingsStore. The callback records what the service sends, so a test can
 * compare the cleaned-up input with the raw input and can tell a request that was refused locally
 * from one that went out. SettingsStore is reached through static calls, so stores must be
 * installed before a service runs. The last test covers the link parser, which needs neither a
 * store nor a callback.
 */
#include "bridge/server/bridge_api_exception.h"
#include "bridge/server/pairing_service.h"
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/gated_secure_store.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The arguments of the latest redeem call, as they were after the service had cleaned them up.
struct Redeemed {
    QString code, deviceName, serverUrl;
};

class PairingServiceTest : public ::testing::Test {
protected:
    // Installs fresh stores for each test, so that an address or token saved by one test cannot
    // satisfy an expectation in another.
    PairingServiceTest()
    {
        SettingsStore::use(std::make_shared<QSettingsPreferences>(dir.filePath(QStringLiteral("bridge.ini"))),
                           std::make_shared<MemorySecureStore>());
    }
    // Runs before the members are destroyed, so SettingsStore lets go of the preferences while the
    // temporary directory holding their file still exists.
    ~PairingServiceTest() override { SettingsStore::use(nullptr, nullptr); }

    // The callback holds its own copy of the result but only a pointer to the fixture, so the
    // returned service must not be used after the fixture is gone.
    PairingService serviceAnswering(PairingResult result)
    {
        return PairingService([this, result](QString code, QString name, QString server) -> QCoro::Task<PairingResult> {
            redeemed = Redeemed{code, name, server};
            co_return result;
        });
    }

    QTemporaryDir dir;
    // Empty means that the callback was not reached, which is how a test sees that nothing was
    // sent.
    std::optional<Redeemed> redeemed;
};

} // namespace

TEST_F(PairingServiceTest, SendsTheNormalisedInputAndStoresAddressAndCredential)
{
    const PairingService service = serviceAnswering(PairingResult(QStringLiteral("tok"), QStringLiteral("Till 2")));
    const QString name = finishOnEventLoop(
        service.pair(QStringLiteral("  ab12cd "), QStringLiteral("   "), QStringLiteral("  https://shop.example/// ")));
    // The name handed back is the one in the server's answer, not the "Bridge device" that was
    // sent.
    EXPECT_EQ(name, "Till 2");
    ASSERT_TRUE(redeemed);
    EXPECT_EQ(redeemed->code, "AB12CD");
    EXPECT_EQ(redeemed->deviceName, "Bridge device");
    EXPECT_EQ(redeemed->serverUrl, "https://shop.example");
    EXPECT_EQ(finishOnEventLoop(SettingsStore::serverUrl()), "https://shop.example");
    EXPECT_EQ(finishOnEventLoop(SettingsStore::bridgeToken()), "tok");
}

TEST_F(PairingServiceTest, StoresNothingWithoutAUsableAddressOrToken)
{
    struct Case {
        const char *name;
        QString server;
        QString token;
        QString message;
        // Whether the redeem call is expected: a bad address stops pairing before it, a missing
        // token shows only in its answer.
        bool sent;
    };
    const QString schemeMessage = QStringLiteral("The server address must begin with https:// or http://.");
    for (const Case &c :
         {Case{"blank address", "  / ", "tok", "Set the server address before pairing.", false},
          Case{"another scheme", "ftp://x", "tok", schemeMessage, false},
          Case{"a web socket address", " WSS://shop.example/ ", "tok", schemeMessage, false},
          Case{"no token", "https://shop.example", "", "The server did not return a device token.", true}}) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the whole loop, so a call recorded by an earlier case has to be
        // forgotten first.
        redeemed.reset();
        const PairingService service = serviceAnswering(PairingResult(c.token, QStringLiteral("Till")));
        try {
            finishOnEventLoop(service.pair(QStringLiteral("CODE"), QStringLiteral("Till"), c.server));
            ADD_FAILURE() << "pairing succeeded";
        } catch (const BridgeApiException &error) {
            EXPECT_EQ(error.message, c.message);
            EXPECT_FALSE(error.statusCode.has_value());
        }
        EXPECT_EQ(redeemed.has_value(), c.sent);
        EXPECT_EQ(finishOnEventLoop(SettingsStore::serverUrl()), "");
        EXPECT_FALSE(finishOnEventLoop(SettingsStore::isPaired()));
    }
}

TEST_F(PairingServiceTest, ACredentialThatCannotBeStoredLeavesTheAddressAndCredentialAsTheyWere)
{
    // The address is stored first; the credential then fails. Server B must not end up beside A's
    // credential, or the next request would hand A's credential to B.
    struct Case {
        const char *name;
        std::optional<QString> address;
        std::optional<QString> token;
    };
    // The third case keeps an address beside an empty token entry, unlike the second, where
    // neither key exists.
    for (const Case &c : {Case{"paired with server A", QStringLiteral("https://a.example"), QStringLiteral("token-A")},
                          Case{"never paired", std::nullopt, std::nullopt},
                          Case{"unpaired from server A", QStringLiteral("https://a.example"), QString()}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir config;
        const auto preferences = std::make_shared<QSettingsPreferences>(config.filePath(QStringLiteral("bridge.ini")));
        const auto secure = std::make_shared<GatedSecureStore>(std::make_shared<VirtualScheduler>());
        if (c.address)
            preferences->setString(QStringLiteral("server_url"), *c.address);
        if (c.token)
            secure->values.insert(QStringLiteral("bridge_token"), *c.token);
        secure->refuseWrites = true;
        SettingsStore::use(preferences, secure);

        const PairingService service =
            serviceAnswering(PairingResult(QStringLiteral("token-B"), QStringLiteral("Till")));
        EXPECT_THROW(finishOnEventLoop(service.pair(QStringLiteral("CODE"), QStringLiteral("Till"),
                                                    QStringLiteral("https://b.example"))),
                     SecureStoreError);

        // A missing key reads as nullopt here, so an address that was absent has to be absent
        // again and not merely blank.
        EXPECT_EQ(preferences->getString(QStringLiteral("server_url")), c.address);
        EXPECT_EQ(preferences->contains(QStringLiteral("server_url")), c.address.has_value());
        EXPECT_EQ(finishOnEventLoop(SettingsStore::bridgeToken()), c.token.value_or(QString()));
    }
}

TEST(PairingDeepLink, FindsTheCodeOnlyInPairingLinks)
{
    // Scheme and host match in any case, but the path and the query key do not: "//PAIR" is
    // accepted while "/PAIR" after another host and "CODE=" are not. The word may be the host or
    // the path. The code is decoded before trimming, so "%20ab12cd%20" gives "AB12CD" and "%20%20"
    // gives nothing.
    const QList<std::pair<QString, std::optional<QString>>> cases{
        {"quillbeam://pair?code=ab12cd", "AB12CD"},
        {"QUILLBEAM://PAIR?code=%20ab12cd%20", "AB12CD"},
        {"quillbeam:pair?code=ab12cd", "AB12CD"},
        {"quillbeam:///pair?code=ab12cd", "AB12CD"},
        {"quillbeam://anything/pair?code=ab12cd", "AB12CD"},
        {"  quillbeam://pair?code=ab12cd  ", "AB12CD"},
        {"quillbeam://pair", std::nullopt},
        {"quillbeam://pair?code=%20%20", std::nullopt},
        {"quillbeam://pair?CODE=ab12cd", std::nullopt},
        {"quillbeam://other?code=ab12cd", std::nullopt},
        {"quillbeam://anything/PAIR?code=ab12cd", std::nullopt},
        {"https://pair?code=ab12cd", std::nullopt},
        {"https://example.com/pair?code=ab12cd", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto &[link, expected] : cases)
        EXPECT_EQ(PairingService::codeFromDeepLink(link), expected) << link.toStdString();
    EXPECT_EQ(PairingService::codeFromDeepLink(std::nullopt), std::nullopt);
}
