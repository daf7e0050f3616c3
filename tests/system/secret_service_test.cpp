// The secure store against a real Secret Service (run by with_secret_service.sh), and against a session bus
// that never answers. Each needs a process of its own: the session bus connection is shared process-wide.

#include "bridge/core/debug_output.h"
#include "bridge/settings/settings_claim.h"
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "support/event_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// The same name serves as the keyring item's "user" attribute and as the stem of the fallback
// file, so keyringItem(), fallbackPath and the stores must agree on it.
const QString kToken = QStringLiteral("bridge_token");

// Spins the event loop until the coroutine has finished and hands back its result, so the tests
// below read as plain sequential steps. The task is moved in and cannot be awaited a second time.
template<typename T>
T run(QCoro::Task<T> task)
{
    return finishOnEventLoop(std::move(task));
}

// A file that is missing or cannot be opened gives the same empty result as an empty file. A check
// that something is absent therefore needs a second check that something else is present.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns -1 when the path cannot be examined, which equals no real mode. The mask drops the file
// type and special bits, so a plain owner-only file compares as 0600.
int modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

// What the Secret Service itself holds for the credential, asked through its own command-line client.
std::optional<QString> keyringItem(const QString &name = kToken)
{
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"),
                 {"lookup", "server", QString::fromLatin1(kKeychainService), "user", name});
    // A client that never started or is still running after ten seconds gives a marker text
    // instead of nullopt. Otherwise a hanging lookup would satisfy the tests that expect no item.
    if (!lookup.waitForFinished(10000))
        return QStringLiteral("<secret-tool did not finish>");
    // A failed lookup means there is no item. An item holding an empty value comes back as an
    // empty string, and the tests rely on that difference.
    if (lookup.exitStatus() != QProcess::NormalExit || lookup.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(lookup.readAllStandardOutput());
}

class SecretService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so nothing is stored when the
        // environment has not been prepared.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run through with_secret_service.sh";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"));
        // Qt must resolve its configuration folder to the one from the environment; otherwise the
        // tests would read and write settings somewhere else.
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                  qEnvironmentVariable("XDG_CONFIG_HOME"));
        // No use(): the platform's own stores, exactly as the bridge creates them.
        SettingsStore::use(nullptr, nullptr);
    }

    // Both paths are worked out when the fixture is constructed, before SetUp runs. They keep
    // naming the original folder even after a test points XDG_CONFIG_HOME elsewhere.
    QString preferencesPath = QSettingsPreferences::platformDefault()->fileName();
    QString fallbackPath = QSettingsPreferences::platformFolder() + QStringLiteral("/bridge_token.secret");
    DebugCapture debug;
};

TEST_F(SecretService, KeepsTheCredentialInTheKeyringAndNowhereElse)
{
    // A server address alone does not make the bridge paired. It also leaves a known entry in the
    // preferences file for the check further down.
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example.com")));
    EXPECT_FALSE(run(SettingsStore::isPaired()));

    run(SettingsStore::setBridgeToken(QStringLiteral("s3cret-credential")));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("s3cret-credential"));
    // Asked from a separate process, so a value that lived only in this process's memory would not
    // pass.
    EXPECT_EQ(keyringItem(), QStringLiteral("s3cret-credential"));
    EXPECT_FALSE(QFile::exists(fallbackPath));
    const QByteArray prefs = fileBytes(preferencesPath);
    // Shows that the file was really read. Without it, the next line would also pass on the empty
    // bytes that a missing file gives.
    EXPECT_TRUE(prefs.contains("quillbeam.server_url")) << prefs.constData();
    EXPECT_FALSE(prefs.contains("s3cret")) << prefs.constData();

    // Unpairing stores an empty credential.
    run(SettingsStore::setBridgeToken(QString()));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QString());
    EXPECT_FALSE(run(SettingsStore::isPaired()));
    // The item is still there and holds an empty value: an optional without a value would not
    // equal QString(). Only the remove() below makes the lookup return nullopt.
    EXPECT_EQ(keyringItem(), QString());

    KeychainSecureStore store(QSettingsPreferences::platformFolder(), debugPrint);
    run(store.remove(kToken));
    EXPECT_EQ(run(store.read(kToken)), std::nullopt);
    EXPECT_EQ(keyringItem(), std::nullopt);
    run(store.remove(kToken)); // nothing there: still fine

    EXPECT_FALSE(QFile::exists(fallbackPath));
    EXPECT_EQ(debug.linesStartingWith("[bridge] system keyring"), QStringList());
}

TEST_F(SecretService, ACredentialLeftInAFileByAHeadlessRunMovesIntoTheKeyring)
{
    // Puts a value in both places, so that the read has to choose between them.
    run(SettingsStore::setBridgeToken(QStringLiteral("older-in-keyring")));
    {
        // What a run without a keyring leaves behind: newer than the keyring's value.
        QSaveFile file(fallbackPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write("from-headless-run");
        // QSaveFile writes to a temporary file and puts it under the final name only on commit, so
        // the store cannot come across half a credential.
        ASSERT_TRUE(file.commit());
    }

    // This single read does the whole move: it prefers the file's value, overwrites the older one
    // in the keyring and deletes the file.
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("from-headless-run"));
    EXPECT_FALSE(QFile::exists(fallbackPath));
    EXPECT_EQ(keyringItem(), QStringLiteral("from-headless-run"));
    // The file is gone by now, so the second read shows that the credential survives without it.
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("from-headless-run"));
    EXPECT_EQ(debug.linesStartingWith("[bridge] system keyring"), QStringList());
}

// One keyring, two settings folders: a bridge tried on settings of its own (XDG_CONFIG_HOME pointed
// elsewhere) pairs without replacing the user's credential, and each reads back its own.
TEST_F(SecretService, ABridgeOnOtherSettingsKeepsACredentialOfItsOwn)
{
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example.com")));
    run(SettingsStore::setBridgeToken(QStringLiteral("users-credential")));

    // The environment belongs to the whole process, so the value is kept here to return to the
    // user's settings in the last part of the test.
    const QByteArray usersSettings = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir trial;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(trial.path()));
    // Called again after each change of the folder, so that the stores in use belong to the folder
    // now in the environment.
    SettingsStore::use(nullptr, nullptr);
    const QString trialKey = SettingsClaim::otherSettingsKey(QSettingsPreferences::platformFolder());
    ASSERT_FALSE(trialKey.isEmpty()) << "the state folder belongs to the user's settings";
    run(SettingsStore::setServerUrl(QStringLiteral("trial.example.com")));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QString()) << "the trial is not paired by the user's credential";
    run(SettingsStore::storePairing(QStringLiteral("trial.example.com"), QStringLiteral("trial-credential")));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("trial-credential"));
    // The trial's item carries its settings key after an "@", as in "bridge_token@<key>", while
    // the user's item keeps the bare name. That is how the two share one keyring without
    // overwriting each other.
    EXPECT_EQ(keyringItem(kToken + QLatin1Char('@') + trialKey), QStringLiteral("trial-credential"));

    qputenv("XDG_CONFIG_HOME", usersSettings);
    SettingsStore::use(nullptr, nullptr);
    EXPECT_EQ(keyringItem(), QStringLiteral("users-credential"));
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("users-credential"));
    EXPECT_EQ(debug.linesStartingWith("[bridge] system keyring"), QStringList());
}

// A session bus that accepts the connection and then never says a word: without a bound, every keyring
// operation would wait forever.
TEST(UnresponsiveSessionBus, FallsBackToTheFileWithinTheBound)
{
    QTemporaryDir folder;
    QLocalServer silentBus;
    ASSERT_TRUE(silentBus.listen(folder.filePath(QStringLiteral("bus"))));
    // Has to be set before anything in this process opens the session bus, because the connection
    // is shared and would keep its first address.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(silentBus.fullServerName()));
    // Names the backend outright, so that the attempt goes over the silent bus whatever desktop
    // the test runs on.
    qputenv("QTKEYCHAIN_BACKEND", "libsecret");

    QStringList diagnostics;
    KeychainSecureStore store(
        folder.filePath(QStringLiteral("config")), [&diagnostics](const QString &line) { diagnostics << line; }, 300ms);
    QElapsedTimer elapsed;
    elapsed.start();
    run(store.write(kToken, QStringLiteral("s3cret-credential")));
    EXPECT_EQ(run(store.read(kToken)), QStringLiteral("s3cret-credential"));
    // Even if the write and the read each waited out the 300 ms bound, that would take about 600
    // ms. The limit leaves ample room for slow machines and still catches an unbounded wait.
    EXPECT_LT(elapsed.elapsed(), 5000);

    EXPECT_EQ(modeOf(store.fallbackPath(kToken)), 0600);
    // One line for the write and the read together: the fallback is reported once, not at each
    // operation.
    ASSERT_EQ(diagnostics.size(), 1);
    EXPECT_TRUE(diagnostics.first().contains("no answer within 300 ms")) << diagnostics.first().toStdString();
}

} // namespace
