/*
 * Checks on Linux how the credential store behaves when no keyring can be reached and it falls
 * back to a file. The fixture points the session bus at a missing socket in a temporary folder,
 * then installs its preferences and store in the static SettingsStore. Tests go through
 * SettingsStore or call the store directly, finish each coroutine with run, and then look at file
 * modes on disk and at the lines collected in diagnostics. QtGlobal comes before the #ifdef
 * because it defines Q_OS_LINUX; elsewhere the rest compiles to nothing.
 */
#include <QtGlobal>

#ifdef Q_OS_LINUX

#include "bridge/settings/settings_store.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/keychain_secure_store.h"
#include "support/event_loop.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is read in the initializer list, before the body overwrites it. Only the
    // name's pointer is kept, so it must outlive the object, as a string literal does.
    ScopedEnv(const char *name, const QByteArray &value) : name_(name), saved_(qgetenv(name)) { qputenv(name, value); }
    ~ScopedEnv()
    {
        // A null array means the variable was not set, so it is removed again rather than left
        // behind as an empty one.
        if (saved_.isNull())
            qunsetenv(name_);
        else
            qputenv(name_, saved_);
    }
    // A copy would restore the variable a second time, possibly while the original is still meant
    // to be in force.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    QByteArray saved_;
};

// Returns the permission bits alone, without the file type, or -1 when stat fails, which matches
// no mode a test expects.
int modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

// The Secret Service through a session bus that is not there: connecting fails at once, as on a headless
// machine. Nothing is cached on failure, so the rest of the suite is unaffected, and a developer's own
// keyring is never touched.
class KeychainWithoutKeyring : public ::testing::Test {
protected:
    KeychainWithoutKeyring() { SettingsStore::use(preferences, store); }
    // Takes the store out of the static SettingsStore before the members go, since its callback
    // writes to this fixture's diagnostics.
    ~KeychainWithoutKeyring() override { SettingsStore::use(nullptr, nullptr); }

    // Exceptions thrown inside the task must come out of this call: the EXPECT_THROW checks and
    // the try block below rely on it.
    template<typename T>
    static T run(QCoro::Task<T> task)
    {
        return finishOnEventLoop(std::move(task));
    }

    std::shared_ptr<KeychainSecureStore> makeStore()
    {
        // Each store reports into the same list, so a test that makes a second one sees the lines
        // of both.
        return std::make_shared<KeychainSecureStore>(configFolder,
                                                     [this](const QString &line) { diagnostics << line; });
    }

    // Members are initialized in this order and destroyed in reverse: the folder must exist before
    // the paths built from it, and the environment must be set before the store is made. The store
    // comes last because makeStore uses configFolder and diagnostics.
    QTemporaryDir home;
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS",
                  "unix:path=" + QFile::encodeName(home.filePath(QStringLiteral("no-bus")))};
    ScopedEnv backend{"QTKEYCHAIN_BACKEND", "libsecret"};
    QString configFolder = home.filePath(QStringLiteral("config/quillbeam"));
    QString preferencesPath = configFolder + QStringLiteral("/quillbeam_bridge.ini");
    QString credentialPath = configFolder + QStringLiteral("/bridge_token.secret");
    QStringList diagnostics;
    std::shared_ptr<QSettingsPreferences> preferences = std::make_shared<QSettingsPreferences>(preferencesPath);
    std::shared_ptr<KeychainSecureStore> store = makeStore();
};

TEST_F(KeychainWithoutKeyring, TheCredentialGoesToAnOwnerOnlyFileAndOneLineSaysSo)
{
    // Never paired (no server address either): nothing the keyring could hold.
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QString());
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example.com")));
    run(SettingsStore::setBridgeToken(QStringLiteral("s3cret-credential")));

    EXPECT_EQ(store->fallbackPath(QStringLiteral("bridge_token")), credentialPath);
    EXPECT_EQ(modeOf(credentialPath), 0600);
    EXPECT_EQ(run(SettingsStore::bridgeToken()), QStringLiteral("s3cret-credential"));

    // A later run, with a store of its own, finds it.
    SettingsStore::use(preferences, makeStore());
    EXPECT_TRUE(run(SettingsStore::isPaired()));

    // Unpairing keeps an empty credential, still owner-only.
    run(SettingsStore::setBridgeToken(QString()));
    EXPECT_FALSE(run(SettingsStore::isPaired()));
    EXPECT_EQ(modeOf(credentialPath), 0600);

    QFile prefs(preferencesPath);
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    const QByteArray prefsBytes = prefs.readAll();
    EXPECT_TRUE(prefsBytes.contains("quillbeam.server_url")) << prefsBytes.constData();
    // The address belongs in the preferences file, but neither the credential nor its key may leak
    // into it.
    EXPECT_FALSE(prefsBytes.contains("s3cret")) << prefsBytes.constData();
    EXPECT_FALSE(prefsBytes.contains("bridge_token")) << prefsBytes.constData();

    // One line per store, however many operations fell back; it names no secret.
    ASSERT_EQ(diagnostics.size(), 2) << diagnostics.join('\n').toStdString();
    EXPECT_TRUE(diagnostics.first().startsWith("[bridge] system keyring unavailable ("))
        << diagnostics.first().toStdString();
    EXPECT_TRUE(diagnostics.first().contains(configFolder));
    EXPECT_FALSE(diagnostics.join('\n').contains("s3cret"));
}

TEST_F(KeychainWithoutKeyring, RemovingFailsAndKeepsTheCredentialBecauseTheKeyringMightStillHoldOne)
{
    run(store->write(QStringLiteral("bridge_token"), QStringLiteral("kept")));
    EXPECT_EQ(modeOf(configFolder), 0700); // created by the store, so private too
    EXPECT_THROW(run(store->remove(QStringLiteral("bridge_token"))), SecureStoreError);
    EXPECT_EQ(run(store->read(QStringLiteral("bridge_token"))), QStringLiteral("kept"));
}

TEST_F(KeychainWithoutKeyring, AFolderOthersCanListIsTightenedToOwnerOnly)
{
    // The preferences usually made the folder first, with the umask's mode.
    ASSERT_TRUE(QDir().mkpath(configFolder));
    // Sets 0755 explicitly, because under a strict umask mkpath could already have made the folder
    // private and the test would prove nothing.
    ASSERT_TRUE(QFile::setPermissions(configFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                        QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                        QFileDevice::ExeOther));
    ASSERT_EQ(modeOf(configFolder), 0755);

    run(store->write(QStringLiteral("bridge_token"), QStringLiteral("s3cret-credential")));
    EXPECT_EQ(modeOf(configFolder), 0700);
    EXPECT_EQ(modeOf(credentialPath), 0600);
    // Nothing else is left in the folder: the staging file became the credential file.
    EXPECT_EQ(QDir(configFolder).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("bridge_token.secret")});
}

TEST_F(KeychainWithoutKeyring, AFileOthersCouldReadOrPlantIsRefusedAndLeftAlone)
{
    // QFile::open creates no folders, so the one for the planted file has to exist by the time the
    // loop starts.
    run(SettingsStore::setServerUrl(QStringLiteral("shop.example.com")));
    const struct {
        const char *name;
        int mode;
        // Without a value the file stays with the user running the test.
        std::optional<uid_t> owner;
        const char *reason;
    } cases[] = {
        {"readable by everyone", 0644, std::nullopt, "other users may read or change it (mode 0644; it must be 0600)"},
        {"readable by the group", 0640, std::nullopt, "other users may read or change it (mode 0640; it must be 0600)"},
        {"writable by the group", 0620, std::nullopt, "other users may read or change it (mode 0620; it must be 0600)"},
        {"another user's", 0600, uid_t(65534), "it belongs to another user (uid 65534)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": giving a file away needs root\n", c.name);
            continue;
        }
        diagnostics.clear();
        {
            // The inner scope closes the file, which flushes the planted bytes before the mode
            // changes and the store looks at it.
            QFile file(credentialPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("planted-credential");
        }
        ASSERT_EQ(::chmod(QFile::encodeName(credentialPath).constData(), mode_t(c.mode)), 0);
        if (c.owner) {
            ASSERT_EQ(::chown(QFile::encodeName(credentialPath).constData(), *c.owner, *c.owner), 0);
        }

        // For the first case this gives "refusing the credential file", the path, then "other
        // users may read or change it (mode 0644; it must be 0600)".
        const QString expected =
            QStringLiteral("refusing the credential file %1: %2").arg(credentialPath, QString::fromUtf8(c.reason));
        try {
            run(SettingsStore::bridgeToken());
            ADD_FAILURE() << "the file was read";
        } catch (const SecureStoreError &error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), expected);
        }
        // The exception's text must also be the only line reported. As the list is cleared for
        // each case, the one store has to report every refusal anew.
        EXPECT_EQ(diagnostics, QStringList{QStringLiteral("[bridge] ") + expected});
        EXPECT_EQ(modeOf(credentialPath), c.mode);
        // Truncating an existing file keeps its owner and mode, so each case starts from a new
        // file.
        QFile::remove(credentialPath);
    }
}

TEST_F(KeychainWithoutKeyring, SomethingOtherThanAFileIsRefusedWithoutWaitingOnIt)
{
    ASSERT_TRUE(QDir().mkpath(configFolder));
    // A named pipe would block an ordinary open until someone writes to it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(credentialPath).constData(), 0600), 0);
    EXPECT_THROW(run(store->read(QStringLiteral("bridge_token"))), SecureStoreError);
    // Stops here if the list is empty, since first() needs an element.
    ASSERT_EQ(diagnostics.size(), 1);
    EXPECT_TRUE(diagnostics.first().endsWith("it is not a regular file")) << diagnostics.first().toStdString();
}

TEST_F(KeychainWithoutKeyring, KeysThatCouldLeaveTheFolderAreRefused)
{
    for (const char *key : {"../bridge_token", "a/b", "", ".hidden"})
        EXPECT_THROW(run(store->write(QString::fromUtf8(key), QStringLiteral("x"))), SecureStoreError) << key;
    // Searches from home rather than configFolder: "../bridge_token" would land one level up, in
    // config.
    EXPECT_FALSE(QDirIterator(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories).hasNext());
}

} // namespace

#endif
