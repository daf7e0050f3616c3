#include "platform/window_hand_off.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(WindowHandOff, TheAgentCopyTakesTheNoteOnce)
{
    QTemporaryDir folder;
    const WindowHandOff handOff(folder.filePath(QStringLiteral("show-window")));

    EXPECT_FALSE(handOff.take()) << "no note: login or a crash, the tray only";
    handOff.leave();
    handOff.leave(); // a second copy's note is the same note
    EXPECT_TRUE(handOff.take());
    EXPECT_FALSE(handOff.take()) << "a restart after a crash must not find it again";

    handOff.leave();
    handOff.withdraw(); // the agent copy did not start
    EXPECT_FALSE(handOff.take());
}

TEST(WindowHandOff, ANoteThatIsNotThisUsersPlainFileIsNeitherWrittenNorTaken)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("show-window"));
    const QString target = folder.filePath(QStringLiteral("someone's file"));
    const WindowHandOff handOff(path);

    // A link planted where the note goes (the fall-back folder is shared): never followed, never removed.
    ASSERT_TRUE(QFile::link(target, path));
    handOff.leave();
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(handOff.take());
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    QFile::remove(path);

    if (::getuid() == 0) {
        // Another user's file (only root can make one here).
        QFile other(path);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.close();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        EXPECT_FALSE(handOff.take());
        EXPECT_TRUE(QFileInfo::exists(path));
    }
}

TEST(WindowHandOff, TheNoteGoesOnlyInAFolderPrivateToTheUser)
{
    QTemporaryDir folder;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QString shared = folder.filePath(QStringLiteral("shared"));
    const QString own = folder.filePath(QStringLiteral("own"));
    ASSERT_TRUE(QDir().mkdir(shared) && QDir().mkdir(own));
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    ::chmod(QFile::encodeName(own).constData(), 0700);

    // A runtime folder others may write to would let them leave the note (or a link in its place).
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared));
    EXPECT_FALSE(WindowHandOff::defaultPath().startsWith(shared + QLatin1Char('/')));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(own));
    EXPECT_TRUE(WindowHandOff::defaultPath().startsWith(own + QLatin1Char('/')));
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

} // namespace
