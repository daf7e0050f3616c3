// The single-instance rule within one process: a second SingleInstance object is a second copy (a lock
// taken through another open file conflicts as one taken by another process would). A copy that stalls is
// played by a socket that accepts and never answers, while the test holds the lock. The cross-process
// cases (a copy stopped with SIGSTOP) are in single_instance_stall_test.sh.
#include "platform/single_instance.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Milliseconds on the steady clock, which changes of the wall clock do not move. The times in the
// "1 terminate" requests below are given on this clock.
qint64 monotonicNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Handles events that are already pending, for about 5 ms a pass. A pass returns early when
// nothing is pending, so this is no fixed delay.
void settle(int passes = 20)
{
    for (int i = 0; i < passes; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Each test gets its own temporary folder. Copies made in one test meet through the lock and
// socket there and never see those of another test.
class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() { ::chmod(QFile::encodeName(folder.path()).constData(), 0700); }

    // The tests depend on how these values relate. Events set for 100 ms must fall inside the 300
    // ms of stalledOwner and takeOver, the headless test's limit of 250 ms must stay below
    // stalledOwner, and the take-over cases place their times around the 200 ms of quitting.
    static SingleInstance::Waits shortWaits()
    {
        SingleInstance::Waits waits;
        waits.answer = 50ms;
        waits.stalledOwner = 300ms;
        waits.takeOver = 300ms;
        waits.quitting = 200ms;
        waits.afterAnswer = 100ms;
        waits.slice = 10ms;
        return waits;
    }
    // Every copy uses the same folder and so the same paths; a temporary one is enough to ask for
    // a path.
    std::unique_ptr<SingleInstance> copy() { return std::make_unique<SingleInstance>(folder.path(), shortWaits()); }

    // The lock as a running copy holds it, with its process id in the file.
    int holdLock(const QByteArray &pid)
    {
        // The caller owns the descriptor, and closing it gives up the lock. The file is not
        // truncated, so the text overwrites from the start; the callers write the same "4242\n"
        // each time. The checks are EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        const int fd = ::open(QFile::encodeName(copy()->lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::write(fd, pid.constData(), static_cast<size_t>(pid.size())), pid.size());
        return fd;
    }

    // Gives an empty string when the file cannot be opened, so a comparison with a process id then
    // fails.
    QString lockFileText() const
    {
        QFile file(SingleInstance(folder.path()).lockPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
    }

    // Outlives the copies, which are locals of the tests, and removes the lock and socket files
    // with the folder.
    QTemporaryDir folder;
    SystemLogCapture log;
};

TEST_F(SingleInstanceTest, TheFirstCopyRunsAndAFreeLockMakesALeftoverSocketStale)
{
    // A socket file left by a copy that crashed: bound, never listening, never removed.
    auto first = copy();
    const int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so the path copied below ends in a NUL although memcpy leaves it out.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(first->socketPath());
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // Binding creates the socket file, and closing the descriptor does not remove it. That is what
    // a crash leaves behind.
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(leftover);

    // False means that this copy goes on to run, true that it must end. The lock was free, so the
    // leftover file must not keep the copy from listening.
    EXPECT_FALSE(first->resolveDuplicateInstance(false, {}));
    EXPECT_TRUE(first->isListening());
    EXPECT_TRUE(first->giveUpMessage().isEmpty());
    EXPECT_EQ(lockFileText(), QString::number(QCoreApplication::applicationPid()));
}

TEST_F(SingleInstanceTest, ACopyStartedByHandGivesWayAndHandsOverItsLinks)
{
    auto first = copy();
    ASSERT_FALSE(first->resolveDuplicateInstance(false, {}));
    QSignalSpy activated(first.get(), &SingleInstance::activateRequested);
    QSignalSpy links(first.get(), &SingleInstance::openUrlRequested);

    auto second = copy();
    // The link holds a space, which shows that it arrives as one piece. True with an empty message
    // means that the running copy answered, so there is nothing to tell the user.
    EXPECT_TRUE(second->resolveDuplicateInstance(false, {QStringLiteral("quillbeam://pair?code=K7 Q2")}));
    EXPECT_TRUE(second->giveUpMessage().isEmpty());
    settle();
    EXPECT_EQ(activated.count(), 1);
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.at(0).at(0).toString(), QStringLiteral("quillbeam://pair?code=K7 Q2"));
    EXPECT_TRUE(first->isListening());
}

TEST_F(SingleInstanceTest, AnOwnerThatHoldsTheLockButDoesNotAnswerIsNeverReplaced)
{
    // Cases: the owner listens but does not answer (stopped), and the owner holds the lock without a socket
    // (between taking the lock and listening, or quitting after a take-over).
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "not listening");
        // The refusal must name process 4242. Nobody answers in either case, so that number can
        // only come from the lock file.
        const int lock = holdLock("4242\n");
        QLocalServer stalled;
        if (listening) {
            // The server may accept a connection, but nothing here reads from it or writes an
            // answer.
            ASSERT_TRUE(stalled.listen(copy()->socketPath()));
        }
        // Each case expects exactly one line, so the first case's line must go.
        log.clear();

        auto second = copy();
        EXPECT_TRUE(second->resolveDuplicateInstance(false, {}));
        EXPECT_FALSE(second->isListening());
        EXPECT_TRUE(
            second->giveUpMessage().contains(QStringLiteral("(process 4242) is already running but does not answer")))
            << second->giveUpMessage().toStdString();
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Single instance: ") + second->giveUpMessage()});
        if (listening) {
            EXPECT_TRUE(QFileInfo::exists(copy()->socketPath())) << "the live owner's socket was removed";
            EXPECT_TRUE(stalled.isListening());
        }
        // Closing removes the socket file, and the lock goes next, so the second case starts with
        // neither left over.
        stalled.close();
        ::close(lock);
    }
}

TEST_F(SingleInstanceTest, AnOwnerThatStartsAnsweringDuringTheWaitIsGivenWayTo)
{
    const int lock = holdLock("4242\n");
    QLocalServer owner;
    QStringList heard;
    QObject::connect(&owner, &QLocalServer::newConnection, &owner, [&] {
        QLocalSocket *socket = owner.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [&heard, socket] {
            while (socket->canReadLine()) {
                heard << QString::fromUtf8(socket->readLine()).trimmed();
                socket->write("ok 4242\n");
            }
        });
    });
    // Nothing listens for the first 100 ms, so early attempts to connect fail, and the copy must
    // keep trying within its 300 ms. The timer can fire only because the wait inside
    // resolveDuplicateInstance() runs this thread's event loop.
    QTimer::singleShot(100ms, &owner, [&] { owner.listen(copy()->socketPath()); });

    auto second = copy();
    EXPECT_TRUE(second->resolveDuplicateInstance(false, {}));
    EXPECT_TRUE(second->giveUpMessage().isEmpty());
    // One request in all: the retries must not activate the owner more than once.
    EXPECT_EQ(heard, QStringList{QStringLiteral("1 activate")});
    ::close(lock);
}

TEST_F(SingleInstanceTest, AnAgentCopyTakesOverOnceTheOldCopyHasReleasedTheLock)
{
    auto first = copy();
    ASSERT_FALSE(first->resolveDuplicateInstance(false, {}));
    int terminations = 0;
    QObject::connect(first.get(), &SingleInstance::terminateRequested, first.get(), [&] {
        // Destroying the copy here would delete the sender in the middle of its own signal. The
        // timer moves that to a later turn of the event loop, and 100 ms is well inside the 300 ms
        // the agent waits for the lock.
        ++terminations;
        // The old copy's quit handshake takes a while; then its process ends.
        QTimer::singleShot(100ms, [&] { first.reset(); });
    });

    auto agent = copy();
    EXPECT_FALSE(agent->resolveDuplicateInstance(true, {}));
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(first) << "the old copy is still there";
    EXPECT_TRUE(agent->isListening());
    EXPECT_EQ(lockFileText(), QString::number(QCoreApplication::applicationPid()));
}

TEST_F(SingleInstanceTest, AnAgentCopyGivesUpWhenTheOldCopyDoesNotQuitInTime)
{
    auto first = copy();
    ASSERT_FALSE(first->resolveDuplicateInstance(false, {}));
    // The spy only counts the request. Nothing destroys the first copy, so it keeps the lock until
    // the agent's 300 ms run out.
    QSignalSpy terminations(first.get(), &SingleInstance::terminateRequested);

    auto agent = copy();
    EXPECT_TRUE(agent->resolveDuplicateInstance(true, {}));
    EXPECT_EQ(terminations.count(), 1);
    EXPECT_FALSE(agent->isListening());
    EXPECT_TRUE(
        agent->giveUpMessage().contains(QStringLiteral("was asked to quit for the copy that Keep Running started")))
        << agent->giveUpMessage().toStdString();
}

TEST_F(SingleInstanceTest, ATakeOverRequestIsFollowedOnlyWhileItsSenderStillWaits)
{
    struct Case {
        const char *name;
        QByteArray request;
        bool followed;
    };
    // Quitting takes 200 ms here: a sender waiting 60000 ms more is still there afterwards, one
    // waiting 100 ms more is not.
    const qint64 now = monotonicNow();
    const Case cases[] = {
        {"still waiting", "1 terminate " + QByteArray::number(now + 60000) + "\n", true},
        {"already gave up", "1 terminate " + QByteArray::number(now - 1) + "\n", false},
        // The sender still waits, but would have gone before this copy's quit (200 ms here) ended.
        {"read too late to quit in time", "1 terminate " + QByteArray::number(now + 100) + "\n", false},
        {"no time given", "1 terminate\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, since one that follows the request stops listening. It is
        // destroyed at the end of the pass, which frees the lock for the next.
        auto first = copy();
        ASSERT_FALSE(first->resolveDuplicateInstance(false, {}));
        QSignalSpy terminations(first.get(), &SingleInstance::terminateRequested);
        QLocalSocket sender;
        sender.connectToServer(first->socketPath());
        ASSERT_TRUE(sender.waitForConnected(1000));
        sender.write(c.request);
        sender.flush();
        // Sender and copy share this thread, so the test runs the event loop rather than blocking
        // on the socket.
        for (int i = 0; i < 100 && !sender.canReadLine(); ++i)
            settle(1);
        // Refused requests get "ok" too: the answer shows that the request was read, not that it
        // is followed.
        EXPECT_TRUE(sender.readLine().startsWith("ok "));
        settle();
        EXPECT_EQ(terminations.count(), c.followed ? 1 : 0);
        EXPECT_EQ(first->isListening(), !c.followed);
    }
}

TEST_F(SingleInstanceTest, WithoutAUsableFolderForTheLockNoCopyRuns)
{
    // An empty name is also what defaultRuntimeFolder() returns when it finds no folder it may
    // use.
    SingleInstance noFolder(QString(), shortWaits());
    EXPECT_TRUE(noFolder.resolveDuplicateInstance(false, {}));
    EXPECT_TRUE(noFolder.giveUpMessage().contains(QStringLiteral("no folder that only you can use")));

    // The folder is not created for the caller, so opening the lock file inside it fails.
    SingleInstance missing(folder.filePath(QStringLiteral("gone")), shortWaits());
    EXPECT_TRUE(missing.resolveDuplicateInstance(false, {}));
    EXPECT_TRUE(missing.giveUpMessage().contains(QStringLiteral("cannot open its lock file")));
    EXPECT_FALSE(missing.isListening());
}

TEST_F(SingleInstanceTest, OneBridgePerUserWhetherDesktopOrHeadless)
{
    // A desktop copy runs: a headless bridge of the same user does not.
    auto desktop = copy();
    ASSERT_FALSE(desktop->resolveDuplicateInstance(false, {}));
    auto headless = copy();
    // The result reads the other way round from resolveDuplicateInstance(): true means that this
    // copy has the lock and may run.
    EXPECT_FALSE(headless->holdLockAlone());
    EXPECT_TRUE(headless->giveUpMessage().contains(QStringLiteral("is already running for this user")))
        << headless->giveUpMessage().toStdString();
    // Destroying the desktop copy releases the lock, which the headless one takes next.
    desktop.reset();

    // A headless bridge runs: a second one, and a desktop copy, do not; the desktop copy says so at once
    // rather than waiting for an answer that never comes.
    headless = copy();
    ASSERT_TRUE(headless->holdLockAlone());
    EXPECT_FALSE(headless->isListening());
    EXPECT_FALSE(copy()->holdLockAlone());
    desktop = copy();
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(desktop->resolveDuplicateInstance(false, {}));
    // The stalled-owner wait is 300 ms, so a copy that sat through it could not finish below 250
    // ms.
    EXPECT_LT(elapsed.elapsed(), 250) << "waited for the whole stalled-owner wait";
    EXPECT_TRUE(desktop->giveUpMessage().contains(QStringLiteral("run --headless) is already running for this user")))
        << desktop->giveUpMessage().toStdString();
    auto agent = copy();
    EXPECT_TRUE(agent->resolveDuplicateInstance(true, {})) << "nor does the agent take over from it";
}

TEST_F(SingleInstanceTest, ACopyThatCannotListenDoesNotStart)
{
    // A socket path longer than a local socket's address allows: the lock works, listening does not. A copy
    // that ran anyway could never be reached by a later copy, nor taken over by the agent.
    QDir root(folder.path());
    // A folder name may have 255 bytes on the usual Linux file systems, so mkdir works. With the
    // temporary folder's path in front and the socket's name behind, it exceeds the 108 bytes of
    // sun_path.
    const QString deep = QStringLiteral("x").repeated(100);
    ASSERT_TRUE(root.mkdir(deep));
    ::chmod(QFile::encodeName(root.filePath(deep)).constData(), 0700);
    SingleInstance unreachable(root.filePath(deep), shortWaits());
    EXPECT_TRUE(unreachable.resolveDuplicateInstance(false, {}));
    EXPECT_TRUE(unreachable.giveUpMessage().contains(QStringLiteral("cannot listen")))
        << unreachable.giveUpMessage().toStdString();
    EXPECT_FALSE(unreachable.isListening());
}

TEST_F(SingleInstanceTest, TheRuntimeFolderIsPrivateToTheUser)
{
    // Both variables belong to the whole process, so they are put back at the end for the tests
    // that follow.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemp = qgetenv("TMPDIR");
    QDir root(folder.path());
    // mkdir leaves the modes to the umask; the chmod calls below set them exactly.
    root.mkdir(QStringLiteral("private"));
    root.mkdir(QStringLiteral("shared"));
    root.mkdir(QStringLiteral("tmp"));
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("private"))).constData(), 0700);
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("shared"))).constData(), 0777);
    // The link leads to a folder with mode 0700 and is still refused: the path itself must be a
    // folder.
    QFile::link(root.filePath(QStringLiteral("private")), root.filePath(QStringLiteral("link")));
    qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
    const QString fallback = root.filePath(QStringLiteral("tmp/com.quillbeam.quillbeamBridge.%1").arg(::getuid()));

    struct Case {
        const char *runtimeDir;
        QString expected;
    };
    const Case cases[] = {
        {"private", root.filePath(QStringLiteral("private"))},
        {"shared", fallback},
        {"link", fallback},
        {"", fallback},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.runtimeDir);
        // The last case sets the variable to an empty value, which must count as no folder.
        qputenv("XDG_RUNTIME_DIR",
                *c.runtimeDir ? QFile::encodeName(root.filePath(QString::fromLatin1(c.runtimeDir))) : QByteArray());
        EXPECT_EQ(SingleInstance::defaultRuntimeFolder(), c.expected);
    }
    struct stat info {};
    // lstat does not follow links, so the mode checked is that of the fallback path itself.
    ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A fallback folder someone else could write to is not used.
    ::chmod(QFile::encodeName(fallback).constData(), 0777);
    // The open mode is not tightened and no other folder is tried; the empty result leads to the
    // refusal tested above.
    EXPECT_EQ(SingleInstance::defaultRuntimeFolder(), QString());

    for (const auto &[name, saved] : {std::pair{"XDG_RUNTIME_DIR", savedRuntime}, std::pair{"TMPDIR", savedTemp}}) {
        // qgetenv returns a null array for an unset variable and an empty one for a variable set
        // to nothing, so each is restored as it was.
        if (saved.isNull())
            qunsetenv(name);
        else
            qputenv(name, saved);
    }
}

} // namespace
