/*
 * Checks how the bridge's settings are kept: ordinary values in a preferences file, the credential
 * in a separate secure store. SettingsStore is reached through static functions, and
 * SettingsStore::use() sets the two stores behind them, so it must run before any other call and
 * the stores must be taken out again afterwards. Reading the credential does more than look it up:
 * it depends on the server address, may move an old copy out of the preferences, and refuses a
 * credential that was stored for another address.
 */
#include "bridge/core/debug_output.h"
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"
#include "support/event_loop.h"
#include "support/gated_secure_store.h"
#include "support/virtual_time.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Gives each test its own preferences file and an empty secure store. The destructor takes both
// out of SettingsStore, which would otherwise carry them into the next test.
class SettingsStoreTest : public ::testing::Test {
protected:
    SettingsStoreTest() { SettingsStore::use(preferences, secureStore); }
    ~SettingsStoreTest() override { SettingsStore::use(nullptr, nullptr); }

    // Settings calls are coroutines. This drives the event loop until the task has finished and
    // returns its result, so the tests read from top to bottom.
    template<typename T>
    static T run(QCoro::Task<T> task)
    {
        return finishOnEventLoop(std::move(task));
    }

    // Reads the raw file rather than asking the preferences object, so a check sees what really
    // lies on disk.
    QByteArray preferencesFileBytes() const
    {
        QFile file(preferencesPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir folder;
    // The members build on each other in this order: the path needs the folder, and the
    // preferences need the path.
    QString preferencesPath = folder.filePath(QStringLiteral("quillbeam_bridge.ini"));
    std::shared_ptr<QSettingsPreferences> preferences = std::make_shared<QSettingsPreferences>(preferencesPath);
    std::shared_ptr<MemorySecureStore> secureStore = std::make_shared<MemorySecureStore>();
};

TEST(SettingsStoreNormalise, TrimsAddsHttpsWhenNoSchemeAndDropsTrailingSlashes)
{
    const struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {"  shop.example.com///  ", "https://shop.example.com"},
        {"http://LOCAL.test:8000/api//", "http://LOCAL.test:8000/api"},
        {"wss://push.example.com/", "wss://push.example.com"},
        {"\t Shop.Example.com:8443/Path?q=1 \n", "https://Shop.Example.com:8443/Path?q=1"},
        {"host/a://b/", "host/a://b"}, // "://" anywhere counts as a scheme
        {"   ", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SettingsStore::normaliseServerUrl(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
            << c.input;
}

TEST_F(SettingsStoreTest, ServerUrlIsEmptyUntilSetAndStoredNormalised)
{
    EXPECT_EQ(run(SettingsStore::serverUrl()), QString());
    run(SettingsStore::setServerUrl(QStringLiteral(" shop.example.com/ ")));
    EXPECT_EQ(run(SettingsStore::serverUrl()), QStringLiteral("https://shop.example.com"));
}

TEST_F(SettingsStoreTest, RememberServerKeepsFiveDistinctAddressesMostRecentFirst)
{
    EXPECT_EQ(run(SettingsStore::recentServers()), QStringList());

    for (const char *address : {"a.test", "b.test/", "https://c.test"})
        run(SettingsStore::rememberServer(QString::fromUtf8(address)));
    EXPECT_EQ(run(SettingsStore::recentServers()), QStringList({"https://c.test", "https://b.test", "https://a.test"}));

    // Known again, in another spelling that normalises to the same address: moves to the front.
    run(SettingsStore::rememberServer(QStringLiteral("  a.test// ")));
    EXPECT_EQ(run(SettingsStore::recentServers()), QStringList({"https://a.test", "https://c.test", "https://b.test"}));

    // Blank: nothing changes. Different case: a different entry.
    run(SettingsStore::rememberServer(QStringLiteral("   ")));
    run(SettingsStore::rememberServer(QStringLiteral("A.test")));
    EXPECT_EQ(run(SettingsStore::recentServers()),
              QStringList({"https://A.test", "https://a.test", "https://c.test", "https://b.test"}));

    // The sixth distinct address drops the oldest.
    run(SettingsStore::rememberServer(QStringLiteral("d.test")));
    // After d.test the list is full with d, A, a, c and b. This one goes in front and pushes out
    // b.test, the one remembered longest ago.
    run(SettingsStore::rememberServer(QStringLiteral("e.test")));
    EXPECT_EQ(run(SettingsStore::recentServers()),
              QStringList({"https://e.test", "https://d.test", "https://A.test", "https://a.test", "https://c.test"}));
}

TEST_F(SettingsStoreTest, IsPairedForAnyNonEmptyCredentialEvenBlanks)
{
    EXPECT_FALSE(run(SettingsStore::isPaired()));
    // Without a server address the credential reads as empty whatever is stored, and the cases
    // below would prove nothing.
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example")));
    // The credential is kept exactly as given. Three blanks are not trimmed away and so count as
    // paired, and the empty one in the middle replaces tok-123.
    const struct {
        const char *token;
        bool paired;
    } cases[] = {{"tok-123", true}, {"", false}, {"   ", true}};
    for (const auto &c : cases) {
        run(SettingsStore::setBridgeToken(QString::fromUtf8(c.token)));
        EXPECT_EQ(run(SettingsStore::bridgeToken()), QString::fromUtf8(c.token));
        EXPECT_EQ(run(SettingsStore::isPaired()), c.paired) << '"' << c.token << '"';
    }
}

TEST_F(SettingsStoreTest, AutoStartIsOnUntilStoredOff)
{
    EXPECT_TRUE(run(SettingsStore::autoStart()));
    // Written straight to the preferences, under the name the store looks up; the preferences add
    // the shared prefix themselves.
    preferences->setBool(QStringLiteral("auto_start"), false);
    EXPECT_FALSE(run(SettingsStore::autoStart()));
}

TEST_F(SettingsStoreTest, WithoutAServerAddressThereIsNoCredentialAndTheSecureStoreIsNotAsked)
{
    // An old credential lies ready in the preferences, so an empty answer shows that the address
    // is checked before that copy is used as well.
    preferences->setString(QStringLiteral("bridge_token"), QStringLiteral("legacy-token"));
    auto locked = std::make_shared<GatedSecureStore>(std::make_shared<VirtualScheduler>());
    locked->locked = true; // any question to it would fail
    SettingsStore::use(preferences, locked);
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QString());
    EXPECT_FALSE(run(SettingsStore::isPaired()));
}

TEST_F(SettingsStoreTest, ReadsACredentialAnEarlierVersionLeftInThePreferencesUntilANewOneIsWritten)
{
    preferences->setString(QStringLiteral("server_url"), QStringLiteral("https://shop.example"));
    preferences->setString(QStringLiteral("bridge_token"), QStringLiteral("legacy-token"));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("legacy-token"));
    EXPECT_TRUE(run(SettingsStore::isPaired()));

    // Unpairing writes an empty credential: it wins over the legacy copy, which is gone.
    run(SettingsStore::setBridgeToken(QString()));
    EXPECT_FALSE(preferences->contains(QStringLiteral("bridge_token")));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QString());
    EXPECT_FALSE(run(SettingsStore::isPaired()));
}

// Follows one old credential through four states of the secure store. The copy in the preferences
// goes once the secure store holds a credential, its own or a newer one, and stays when the store
// refuses the write or is locked. Each case sets up its own stores, so the fixture is not used.
TEST(SettingsStoreLegacyCredential, MovesIntoTheSecureStoreAndLeavesThePreferencesOnlyOnceTheSecureStoreHoldsIt)
{
    enum class Secure { empty, refusesWrites, holdsANewerOne, locked };
    const struct {
        const char *name;
        Secure secure;
        const char *read; // what bridgeToken() gives
        const char *kept; // what the secure store holds afterwards ("" for nothing)
        bool leftInPreferences;
    } cases[] = {
        {"moved", Secure::empty, "legacy-token", "legacy-token", false},
        {"the secure store refuses it", Secure::refusesWrites, "legacy-token", "", true},
        // Another copy in the clear is only a leak.
        {"the secure store has a newer one", Secure::holdsANewerOne, "newer-token", "newer-token", false},
        // A locked keyring may hold a newer credential that the old one must not shadow.
        {"the secure store is locked", Secure::locked, "legacy-token", "", true},
    };
    const QString key = QStringLiteral("bridge_token");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture debug;
        QTemporaryDir folder;
        const auto preferences = std::make_shared<QSettingsPreferences>(folder.filePath(QStringLiteral("bridge.ini")));
        const auto secure = std::make_shared<GatedSecureStore>(std::make_shared<VirtualScheduler>());
        SettingsStore::use(preferences, secure);
        preferences->setString(QStringLiteral("server_url"), QStringLiteral("https://shop.example"));
        preferences->setString(key, QStringLiteral("legacy-token"));
        secure->refuseWrites = c.secure == Secure::refusesWrites;
        secure->locked = c.secure == Secure::locked;
        // Put straight into the map behind the store, as if a later pairing had written it. The
        // read must then prefer it to the old copy.
        if (c.secure == Secure::holdsANewerOne)
            secure->values.insert(key, QStringLiteral("newer-token"));

        EXPECT_EQ(finishOnEventLoop(SettingsStore::bridgeToken()), QString::fromUtf8(c.read));
        // Looks into the map directly, which works even when the store is locked. A missing key
        // gives a null string, and that compares equal to the empty one in the table.
        EXPECT_EQ(secure->values.value(key), QString::fromUtf8(c.kept));
        EXPECT_EQ(preferences->contains(key), c.leftInPreferences);
        // Read again, the same credential.
        EXPECT_EQ(finishOnEventLoop(SettingsStore::bridgeToken()), QString::fromUtf8(c.read));
        // A move that failed says so each time it is tried, without the credential.
        const QStringList said = debug.linesStartingWith(QStringLiteral("[bridge] could not move the credential"));
        // Two reads with a refused write make two lines. The locked case expects none, although
        // its old copy stays too.
        EXPECT_EQ(said.size(), c.secure == Secure::refusesWrites ? 2 : 0) << debug.lines().join('\n').toStdString();
        EXPECT_FALSE(said.join('\n').contains(QStringLiteral("legacy-token")));
        // Takes the stores out before the case's temporary folder goes away, so that SettingsStore
        // does not keep them past the case.
        SettingsStore::use(nullptr, nullptr);
    }
}

TEST_F(SettingsStoreTest, TheCredentialNeverLandsInThePreferencesFile)
{
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example.com")));
    run(SettingsStore::setBridgeToken(QStringLiteral("s3cret-credential")));

    // Asks the secure store itself, since bridgeToken() would not show which of the two stores the
    // credential came from.
    EXPECT_EQ(finishOnEventLoop(secureStore->read(QStringLiteral("bridge_token"))),
              QStringLiteral("s3cret-credential"));
    const QByteArray bytes = preferencesFileBytes();
    // Finding the address first proves that the file has been written. On an empty file the two
    // checks below would pass without meaning anything.
    EXPECT_TRUE(bytes.contains("quillbeam.server_url")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("s3cret")) << bytes.constData();
    EXPECT_FALSE(bytes.contains("bridge_token")) << bytes.constData();
}

TEST_F(SettingsStoreTest, TheHostReadsTheDockSettingUnderTheSharedPrefix)
{
    run(SettingsStore::setShowInDock(false));
    // A second reader on the same file, standing for the host. It must find the full key with its
    // prefix and a value that reads as the text "false".
    QSettings host(preferencesPath, QSettings::IniFormat);
    EXPECT_EQ(host.value(QStringLiteral("quillbeam.show_in_dock")), QVariant(QStringLiteral("false")));

    run(SettingsStore::setShowInDock(true));
    // Brings the reader up to date with the change made since it first read the file.
    host.sync();
    EXPECT_TRUE(host.value(QStringLiteral("quillbeam.show_in_dock")).toBool());
}

TEST_F(SettingsStoreTest, PurgeLegacyKeysRemovesOnlyTheLegacyKeysAndSaysWhetherAnyWasThere)
{
    const QStringList legacy{"device_token", "poll_interval_seconds", "connection_mode"};
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example.com")));

    // A server address is stored by now, but it is not a legacy key and must not make the answer
    // true.
    EXPECT_FALSE(run(SettingsStore::purgeLegacyKeys()));

    // Each key is tried alone, so one that was forgotten in the purge can't hide behind the
    // others.
    for (const QString &only : legacy) {
        preferences->setString(only, QStringLiteral("old"));
        EXPECT_TRUE(run(SettingsStore::purgeLegacyKeys())) << only.toStdString();
        EXPECT_FALSE(preferences->contains(only));
    }

    for (const QString &key : legacy)
        preferences->setString(key, QStringLiteral("old"));
    EXPECT_TRUE(run(SettingsStore::purgeLegacyKeys()));
    // The second purge finds nothing left, which shows that the first one removed all three keys.
    EXPECT_FALSE(run(SettingsStore::purgeLegacyKeys()));
    EXPECT_EQ(run(SettingsStore::serverUrl()), QStringLiteral("https://shop.example.com"));
}

} // namespace

TEST_F(SettingsStoreTest, ACredentialStoredForAnotherAddressIsRefusedNeverHandedToIt)
{
    // An install from before the address fingerprint: its credential is taken once, then fingerprinted.
    run(SettingsStore::setServerUrl(QStringLiteral("https://a.example")));
    // Written past SettingsStore, so no fingerprint is stored with it. The read that follows
    // accepts it and ties it to a.example, the address set at that moment.
    run(secureStore->write(QStringLiteral("bridge_token"), QStringLiteral("token-a")));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("token-a"));

    // Paired again with B, stopped after B's address was stored and before its credential was.
    run(SettingsStore::setServerUrl(QStringLiteral("https://b.example")));
    try {
        // This read has to throw. Returning an empty credential would hide the reason, and
        // returning token-a would hand it to the wrong server.
        run(SettingsStore::bridgeToken());
        ADD_FAILURE() << "A's credential was read for B";
    } catch (const SecureStoreError &error) {
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  "the stored credential belongs to another server address than https://b.example; pair this "
                  "device again");
    }

    // A pairing stored whole is read whole.
    run(SettingsStore::storePairing(QStringLiteral("https://b.example"), QStringLiteral("token-b")));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("token-b"));
}
