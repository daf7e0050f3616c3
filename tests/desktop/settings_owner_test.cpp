#include "platform/settings_owner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(SettingsOwner, OnlyTheFoldersOwnerRunsOnIt)
{
    QTemporaryDir home;
    const QString settings = home.filePath(QStringLiteral("config/quillbeam"));
    // Not made yet: the folder it would be made in decides.
    EXPECT_TRUE(settingsOwnerProblem(settings).isEmpty());
    ASSERT_TRUE(QDir().mkpath(settings));
    EXPECT_TRUE(settingsOwnerProblem(settings).isEmpty());

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder can only be made as root";
    // `sudo -E`: root with the user's HOME, the user's settings folder.
    ASSERT_EQ(::chown(QFile::encodeName(settings).constData(), 65534, 65534), 0);
    const QString problem = settingsOwnerProblem(settings);
    EXPECT_TRUE(problem.contains(QStringLiteral("belongs to"))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(settings)) << problem.toStdString();
    // The same before the settings folder exists, when the user's config folder is theirs.
    ASSERT_TRUE(QDir(settings).removeRecursively());
    ASSERT_EQ(::chown(QFile::encodeName(home.filePath(QStringLiteral("config"))).constData(), 65534, 65534), 0);
    EXPECT_FALSE(settingsOwnerProblem(settings).isEmpty());
}

} // namespace
