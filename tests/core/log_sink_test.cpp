/*
 * Exercises the log functions by reading back what they wrote, either through nested captures or
 * by pointing the process's standard error at a temporary file. With the file also named in
 * JOURNAL_STREAM, the code under test takes it for the systemd journal and adds priority prefixes.
 * Descriptor, environment and visibility setting belong to the whole process, so each is put back
 * after use.
 */
#include "bridge/core/log_sink.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds the "device:inode" text that systemd puts in JOURNAL_STREAM, from which a process can
// tell whether a descriptor really is the journal's.
QByteArray journalStreamOf(int fd)
{
    struct stat info {};
    ::fstat(fd, &info);
    return QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
           QByteArray::number(static_cast<qulonglong>(info.st_ino));
}

// Points standard error at a file for as long as it lives, and JOURNAL_STREAM at that file when asked,
// as systemd does for a unit's output.
class StandardErrorFile {
public:
    StandardErrorFile(const QString &path, bool asJournal) : path_(path)
    {
        // Text still buffered belongs to the old target and must leave before the descriptor is
        // switched.
        std::fflush(stderr);
        // A duplicate keeps the original standard error open; the dup2 below closes descriptor 2's
        // old target.
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        savedJournal_ = qgetenv("JOURNAL_STREAM");
        // Kept beside the value because qgetenv alone cannot be relied on to tell an unset
        // variable from an empty one.
        hadJournal_ = qEnvironmentVariableIsSet("JOURNAL_STREAM");
        // Must come after the dup2: only then does descriptor 2 refer to the file whose device and
        // inode are to be named.
        if (asJournal)
            qputenv("JOURNAL_STREAM", journalStreamOf(STDERR_FILENO));
        else
            qunsetenv("JOURNAL_STREAM");
    }
    ~StandardErrorFile()
    {
        // Flushed first, or buffered lines would end up on the restored standard error instead of
        // in the file.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (hadJournal_)
            qputenv("JOURNAL_STREAM", savedJournal_);
        else
            qunsetenv("JOURNAL_STREAM");
    }
    QByteArray written() const
    {
        // Pushes out what stdio still buffers. Reading then goes through a separate handle, so the
        // write position of standard error stays put; a file that cannot be opened reads as empty.
        std::fflush(stderr);
        QFile file(path_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString path_;
    int saved_ = -1;
    QByteArray savedJournal_;
    bool hadJournal_ = false;
};

TEST(LogSink, EachChannelIsCapturedApartAndCapturesNest)
{
    LogCapture debugOuter(LogChannel::debug);
    LogCapture system(LogChannel::system);
    writeLog(LogChannel::debug, QStringLiteral("[bridge] one"));
    {
        // While it lives, the inner capture takes the debug lines, and the outer one does not see
        // "two". The system capture is untouched and gets "three".
        LogCapture debugInner(LogChannel::debug);
        writeLog(LogChannel::debug, QStringLiteral("[bridge] two"));
        writeLog(LogChannel::system, QStringLiteral("Quit: three"));
        EXPECT_EQ(debugInner.lines(), QStringList{QStringLiteral("[bridge] two")});
    }
    // The inner capture has ended, so the outer one receives debug lines again.
    writeLog(LogChannel::debug, QStringLiteral("ReverbPush four"));

    EXPECT_EQ(debugOuter.lines(), (QStringList{QStringLiteral("[bridge] one"), QStringLiteral("ReverbPush four")}));
    EXPECT_EQ(debugOuter.linesStartingWith(QStringLiteral("[bridge]")), QStringList{QStringLiteral("[bridge] one")});
    EXPECT_EQ(system.lines(), QStringList{QStringLiteral("Quit: three")});
}

TEST(LogSink, DebugLinesReachATerminalOnlyWhenShownAndTheJournalAlwaysAtDebugPriority)
{
    QTemporaryDir folder;
    const bool wasShown = debugLinesShown();
    struct Visibility {
        const char *name;
        bool shown;
        bool journal;
        // Off the journal, `shown` decides whether the debug line appears. On the journal it
        // appears either way, as priority 7, and the system line carries 4.
        QByteArray expected;
    };
    const Visibility cases[] = {
        {"hidden, not the journal", false, false, "Keep Running: x\n"},
        {"shown, not the journal", true, false, "[bridge] d\nKeep Running: x\n"},
        {"hidden, the journal", false, true, "<7>[bridge] d\n<4>Keep Running: x\n"},
        {"shown, the journal", true, true, "<7>[bridge] d\n<4>Keep Running: x\n"},
    };
    for (const Visibility &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray written;
        {
            // Confined to this block so that standard error is back before the expectation runs;
            // otherwise a failure message could land in the file.
            const StandardErrorFile stderrFile(folder.filePath(QString::fromLatin1(c.name)), c.journal);
            setDebugLinesShown(c.shown);
            writeLog(LogChannel::debug, QStringLiteral("[bridge] d"));
            writeLog(LogChannel::system, QStringLiteral("Keep Running: x"));
            written = stderrFile.written();
        }
        EXPECT_EQ(written, c.expected);
    }
    // The setting is global, so later tests would inherit the last case's value.
    setDebugLinesShown(wasShown);
}

TEST(LogSink, LinesOnTheJournalCarryTheirSeverityAsPriority)
{
    QTemporaryDir folder;
    QByteArray written;
    {
        const StandardErrorFile stderrFile(folder.filePath(QStringLiteral("journal")), true);
        writeLine(stderr, QStringLiteral("e"), LogSeverity::error);
        writeLine(stderr, QStringLiteral("w"), LogSeverity::warning);
        writeLine(stderr, QStringLiteral("i"), LogSeverity::info);
        writeLine(stderr, QStringLiteral("d"), LogSeverity::debug);
        written = stderrFile.written();
    }
    // The numbers are the syslog levels: 3 error, 4 warning, 6 info, 7 debug.
    EXPECT_EQ(written, QByteArray("<3>e\n<4>w\n<6>i\n<7>d\n"));

    // A JOURNAL_STREAM that names another file, or nothing readable, is not this stream.
    const int file =
        ::open(QFile::encodeName(folder.filePath(QStringLiteral("other"))).constData(), O_WRONLY | O_CREAT, 0600);
    // Tries a missing value, a well-formed pair for another file, a pair that is not numeric and a
    // number without a colon.
    for (const QByteArray &value : {QByteArray(), QByteArray("1:2"), QByteArray("x:y"), QByteArray("12")})
        EXPECT_FALSE(isJournalStream(file, value)) << value.constData();
    // The matching pair for the same descriptor is accepted, so the refusals above are due to the
    // values.
    EXPECT_TRUE(isJournalStream(file, journalStreamOf(file)));
    ::close(file);
}

TEST(LogSink, TextFromOutsideStaysOneLineAndCannotDriveTheTerminal)
{
    // Each text as a server might name a printer or word an error, and the journal line it becomes.
    const struct {
        const char *name;
        // The case with NUL passes its length, 6, since the text would otherwise end at the zero
        // byte.
        QString text;
        // Control characters turn into visible escapes, while a backslash already in the text is
        // not doubled, as the last case shows.
        QByteArray journalLine;
    } hostile[] = {
        {"a forged journal line", QStringLiteral("Kitchen\n<3>Disk failure"), "<6>Kitchen\\n<3>Disk failure\n"},
        {"carriage return over the line", QStringLiteral("ok\rPrinted job 9"), "<6>ok\\rPrinted job 9\n"},
        {"terminal escape sequence", QStringLiteral("Bar\x1b[2J\x1b]0;title\x07"),
         "<6>Bar\\x1b[2J\\x1b]0;title\\x07\n"},
        {"tab, NUL and DEL", QString::fromUtf8("a\tb\0c\x7f", 6), "<6>a\\tb\\x00c\\x7f\n"},
        {"C1 control (CSI)", QString(QChar(0x9b)) + QStringLiteral("31m"), "<6>\\u009b31m\n"},
        {"Unicode line separator", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), "<6>a\\u2028b\n"},
        {"bidirectional override", QStringLiteral("Bar ") + QChar(0x202e) + QStringLiteral("txt.exe"),
         "<6>Bar \\u202etxt.exe\n"},
        {"ordinary text is left alone", QString::fromUtf8("Küche ☕ — \"Tresen\" \\ 100%"),
         "<6>Küche ☕ — \"Tresen\" \\ 100%\n"},
    };
    QTemporaryDir folder;
    for (const auto &c : hostile) {
        SCOPED_TRACE(c.name);
        QByteArray written;
        {
            const StandardErrorFile stderrFile(folder.filePath(QString::fromLatin1(c.name)), true);
            writeLine(stderr, QStringLiteral("%1").arg(c.text), LogSeverity::info);
            written = stderrFile.written();
        }
        EXPECT_EQ(written, c.journalLine);
        // A second newline would let outside text start a journal entry with a priority of its own
        // choosing.
        EXPECT_EQ(written.count('\n'), 1);
    }
}

} // namespace
