/*
 * Checks how one state folder is shared between bridges that run with different settings folders.
 * The first settings folder to ask gets the state folder itself and is written into a record
 * there; another one gets a subfolder with a record of its own. outboxFolder() returns the folder
 * to use and makes the claim on the way, while otherSettingsKey() gives the name that sets the
 * later settings apart, empty for the first. Which settings come first is therefore decided by the
 * order of the calls.
 */
#include "bridge/settings/settings_claim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A record that is absent or can't be opened reads as empty, so a comparison with the expected
// path fails instead of crashing.
QByteArray recordOf(const QString &folder)
{
    QFile record(QDir(folder).filePath(QLatin1String(SettingsClaim::recordName)));
    return record.open(QIODevice::ReadOnly) ? record.readAll() : QByteArray();
}

// The three paths are just names at first: none of the folders exists until a test or the code it
// calls makes it.
class SettingsClaimTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString state = dir.filePath(QStringLiteral("state/quillbeam"));
    QString usersSettings = dir.filePath(QStringLiteral("config/quillbeam"));
    QString trialSettings = dir.filePath(QStringLiteral("trial/quillbeam"));
};

} // namespace

TEST_F(SettingsClaimTest, TheFirstSettingsClaimTheStateFolderAndOtherSettingsGetOneOfTheirOwn)
{
    // This call has to come first, as it is the one that claims the state folder for
    // usersSettings.
    EXPECT_EQ(SettingsClaim::outboxFolder(usersSettings, state), state);
    EXPECT_EQ(recordOf(state), usersSettings.toUtf8() + '\n');
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_FALSE(QFileInfo(state).permissions() & others) << "only its owner may enter it";

    const QString trial = SettingsClaim::outboxFolder(trialSettings, state);
    EXPECT_NE(trial, state);
    EXPECT_TRUE(trial.startsWith(state + QLatin1Char('/'))) << qPrintable(trial);
    EXPECT_EQ(recordOf(trial), trialSettings.toUtf8() + '\n') << "the trial's folder names its settings";
    EXPECT_EQ(SettingsClaim::outboxFolder(trialSettings, state), trial) << "the same folder every time";
    EXPECT_EQ(SettingsClaim::outboxFolder(usersSettings, state), state) << "the claim stays with the first";
    // config/x does not exist, so the ".." has to be worked out from the path's text; resolving it
    // on disk would fail.
    EXPECT_EQ(SettingsClaim::outboxFolder(dir.filePath(QStringLiteral("config/x/../quillbeam")), state), state)
        << "the same settings folder spelt another way";
    EXPECT_EQ(recordOf(state), usersSettings.toUtf8() + '\n') << "a record is never replaced";

    EXPECT_EQ(SettingsClaim::otherSettingsKey(usersSettings, state), QString()) << "the user's keyring names";
    EXPECT_EQ(SettingsClaim::otherSettingsKey(trialSettings, state), QFileInfo(trial).fileName())
        << "the trial's outbox and keyring item share one key";
}

TEST_F(SettingsClaimTest, AnOutboxFromBeforeTheRecordStaysWithTheBridgeThatUsesItFirst)
{
    // The folder already holds a journal but no record, so nothing says whose it is. The first
    // caller gets the folder and the journal stays where it was.
    ASSERT_TRUE(QDir().mkpath(state));
    QFile journal(QDir(state).filePath(QStringLiteral("outbox.journal")));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write("owed\n");
    journal.close();

    EXPECT_EQ(SettingsClaim::outboxFolder(usersSettings, state), state);
    EXPECT_EQ(recordOf(state), usersSettings.toUtf8() + '\n');
    EXPECT_TRUE(QFile::exists(journal.fileName()));
}

TEST_F(SettingsClaimTest, AStateFolderThatCannotBeMadeIsLeftToTheOutboxToReport)
{
    QFile blocker(dir.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A path below a plain file can't be created, even by root. Both settings get the same path
    // back, because no record could be written to tell them apart.
    const QString impossible = blocker.fileName() + QStringLiteral("/quillbeam");
    EXPECT_EQ(SettingsClaim::outboxFolder(usersSettings, impossible), impossible);
    EXPECT_EQ(SettingsClaim::outboxFolder(trialSettings, impossible), impossible);
}

TEST_F(SettingsClaimTest, RootWithAUsersHomeLeavesNothingOfRootsInTheUsersStateFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to stand for sudo -E with a user's home folder";
    const QString usersHome = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(usersHome));
    // Gives the home folder an owner other than root; the process itself stays root and could
    // still write there.
    ASSERT_EQ(::chown(QFile::encodeName(usersHome).constData(), 65534, 65534), 0);
    const QString usersState = usersHome + QStringLiteral("/.local/state/quillbeam");

    // Both calls must give the usual answers for a first claim while creating nothing on disk, as
    // the last check shows.
    EXPECT_EQ(SettingsClaim::otherSettingsKey(usersSettings, usersState), QString());
    EXPECT_EQ(SettingsClaim::outboxFolder(usersSettings, usersState), usersState);
    EXPECT_FALSE(QFileInfo::exists(usersHome + QStringLiteral("/.local"))) << "root made a folder in the user's home";
}
