/*
 * Checks that preferences written to an INI file come back unchanged, reach the disk at once, and
 * report a failed save. Each test gets its own temporary folder. Reading gives an empty optional
 * for a value that is absent or cannot be understood, while writing throws PreferencesError if it
 * cannot be saved.
 */
#include "plugins/preferences/qsettings_preferences.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class QSettingsPreferencesTest : public ::testing::Test {
protected:
    // The order of the three members matters: the path needs the folder and the store needs the
    // path. Destruction runs the other way, so the store is closed before the folder is deleted.
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("prefs.ini"));
    QSettingsPreferences preferences{path};
};

TEST_F(QSettingsPreferencesTest, TextsAndListsComeBackAsWritten)
{
    // The texts hold characters with a meaning in INI files or for QSettings: the comma separates
    // list items, the semicolon starts a comment, and a leading @ marks special values. The empty
    // text must come back as a present value, not as absent.
    const QString texts[] = {
        "",           "https://shop.example.com:8443/a?b=1,2", "  spaced  ", "\"quoted\"; semi", "@at", "ünïcode ✓",
        "line\nbreak"};
    for (const QString &text : texts) {
        preferences.setString(QStringLiteral("text"), text);
        EXPECT_EQ(preferences.getString(QStringLiteral("text")), text) << text.toStdString();
    }

    // These are the lists a plain INI value can blur: an empty one, one with a single item that
    // looks like a text, and one with a comma inside an item and an empty item at the end.
    const QStringList lists[] = {{}, {"https://one.test"}, {"https://a.test/x,y", "https://b.test", ""}};
    for (const QStringList &list : lists) {
        preferences.setStringList(QStringLiteral("list"), list);
        EXPECT_EQ(preferences.getStringList(QStringLiteral("list")), list) << list.join('|').toStdString();
    }

    for (bool value : {false, true}) {
        preferences.setBool(QStringLiteral("flag"), value);
        EXPECT_EQ(preferences.getBool(QStringLiteral("flag")), value);
    }
}

TEST_F(QSettingsPreferencesTest, AbsentOrForeignValuesReadAsNothing)
{
    EXPECT_FALSE(preferences.contains(QStringLiteral("missing")));
    EXPECT_EQ(preferences.getString(QStringLiteral("missing")), std::nullopt);
    EXPECT_EQ(preferences.getBool(QStringLiteral("missing")), std::nullopt);
    EXPECT_EQ(preferences.getStringList(QStringLiteral("missing")), std::nullopt);

    // A text that is not a boolean does not count as true.
    preferences.setString(QStringLiteral("flag"), QStringLiteral("yes please"));
    // QVariant would turn this text into true, since it takes nearly any non-empty text as true,
    // so the stored text has to be checked before it is converted.
    EXPECT_EQ(preferences.getBool(QStringLiteral("flag")), std::nullopt);

    preferences.setString(QStringLiteral("gone"), QStringLiteral("x"));
    preferences.remove(QStringLiteral("gone"));
    EXPECT_FALSE(preferences.contains(QStringLiteral("gone")));
}

TEST_F(QSettingsPreferencesTest, KeysCarryThePrefixAndEveryWriteIsOnDiskForOtherReaders)
{
    // A second store on the same file stands in for another process. Each has to see the other's
    // latest write, without a reload by the caller.
    QSettingsPreferences otherProcess(path);
    preferences.setString(QStringLiteral("server_url"), QStringLiteral("https://one.test"));
    EXPECT_EQ(otherProcess.getString(QStringLiteral("server_url")), QStringLiteral("https://one.test"));

    otherProcess.setString(QStringLiteral("server_url"), QStringLiteral("https://two.test"));
    EXPECT_EQ(preferences.getString(QStringLiteral("server_url")), QStringLiteral("https://two.test"));

    // QSettings objects within one process can share cached data, so the file itself is read to
    // prove that the write arrived.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("quillbeam.server_url=https://two.test"));
}

TEST_F(QSettingsPreferencesTest, AWriteThatCannotBeSavedFails)
{
    // The folder of the file is a regular file, so nothing can be created there (whoever runs the test).
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Building the store on an unusable path does not throw; the error appears with the first
    // write.
    QSettingsPreferences unwritable(folder.filePath(QStringLiteral("blocker/prefs.ini")));

    EXPECT_THROW(unwritable.setString(QStringLiteral("server_url"), QStringLiteral("x")), PreferencesError);
    EXPECT_THROW(unwritable.setStringList(QStringLiteral("recent_servers"), {"x"}), PreferencesError);
}

TEST(QSettingsPreferencesPlatform, LivesInTheXdgConfigFolder)
{
#ifdef Q_OS_LINUX
    QTemporaryDir config;
    // qgetenv() gives a null array for an unset variable and an empty one for a variable set to
    // nothing. Testing for null below therefore restores either state exactly.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString expected = config.path() + QStringLiteral("/quillbeam/quillbeam_bridge.ini");
    // These checks are not ASSERTs, which would leave the test at once and skip restoring the
    // variable for later tests.
    EXPECT_EQ(QSettingsPreferences::platformFolder(), config.path() + QStringLiteral("/quillbeam"));
    EXPECT_EQ(QSettingsPreferences::platformDefault()->fileName(), expected);
    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
#else
    GTEST_SKIP() << "the XDG folders apply to Linux";
#endif
}

} // namespace
