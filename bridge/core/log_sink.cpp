/*
 * Routes log lines to a capture or to standard error and makes them fit for one line there.
 * writeLog picks the destination: the channel's innermost LogCapture first, otherwise writeLine,
 * which escapes the text and adds a priority prefix on the journal. The capture table and the
 * debug switch are process-wide state without locking.
 */
#include "log_sink.h"

#include <QList>

#include <array>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Indexed by the LogChannel value, so the size must grow with that enumeration.
std::array<LogCapture *, 2> activeCaptures{};
int debugShown = -1; // not yet decided: the environment decides on first use

LogCapture *&activeCapture(LogChannel channel)
{
    return activeCaptures[static_cast<size_t>(channel)];
}

char journalPriority(LogSeverity severity)
{
    switch (severity) {
    case LogSeverity::debug:
        return '7';
    case LogSeverity::info:
        return '6';
    case LogSeverity::warning:
        return '4';
    case LogSeverity::error:
        return '3';
    }
    return '6';
}

bool needsEscape(char32_t c)
{
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true; // C0, DEL and C1 controls
    switch (c) {
    case 0x061c: // Arabic letter mark
    case 0x200e: // left-to-right and right-to-left marks
    case 0x200f:
    case 0x2028: // line and paragraph separators
    case 0x2029:
        return true;
    default:
        // Bidirectional embeddings, overrides and isolates: they reorder what follows on the line.
        return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
    }
}

} // namespace

QString safeLineText(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    // Walks whole code points, so a character stored as a surrogate pair is tested and copied as
    // one.
    for (const char32_t c : text.toUcs4()) {
        if (!needsEscape(c)) {
            safe.append(QString::fromUcs4(&c, 1));
            continue;
        }
        switch (c) {
        case '\n':
            safe.append(QLatin1String("\\n"));
            break;
        case '\r':
            safe.append(QLatin1String("\\r"));
            break;
        case '\t':
            safe.append(QLatin1String("\\t"));
            break;
        default:
            safe.append(c < 0x80 ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
                                 : QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0')));
        }
    }
    return safe;
}

bool debugLinesShown()
{
    // The environment is read once at most: after this, or after an earlier setDebugLinesShown,
    // the stored choice stands.
    if (debugShown < 0)
        debugShown = qEnvironmentVariableIntValue("QUILLBEAM_DEBUG") == 1 ? 1 : 0;
    return debugShown == 1;
}

void setDebugLinesShown(bool shown)
{
    debugShown = shown ? 1 : 0;
}

void writeLog(LogChannel channel, const QString &line)
{
    // Checked before the debug switch, so a capture also receives lines that would stay hidden,
    // and receives them unescaped.
    if (LogCapture *capture = activeCapture(channel)) {
        capture->lines_.append(line);
        return;
    }
    if (channel == LogChannel::system) {
        writeLine(stderr, line, LogSeverity::warning);
        return;
    }
    if (debugLinesShown() || isJournalStream(STDERR_FILENO))
        writeLine(stderr, line, LogSeverity::debug);
}

// outer_ takes the previous capture during initialisation, before the body puts this one in its
// place.
LogCapture::LogCapture(LogChannel channel) : channel_(channel), outer_(activeCapture(channel))
{
    activeCapture(channel_) = this;
}

// Restoring outer_ is right only if captures of one channel end innermost first.
LogCapture::~LogCapture()
{
    activeCapture(channel_) = outer_;
}

QStringList LogCapture::linesStartingWith(const QString &prefix) const
{
    QStringList matching;
    for (const QString &line : lines_) {
        if (line.startsWith(prefix))
            matching.append(line);
    }
    return matching;
}

bool isJournalStream(int fd, const QByteArray &journalStream)
{
    const QList<QByteArray> stream = journalStream.split(':');
    // An unset variable arrives as empty text, which splits into one part and so counts as no
    // journal.
    if (stream.size() != 2)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = stream[0].toULongLong(&deviceOk);
    const qulonglong inode = stream[1].toULongLong(&inodeOk);
    // Both numbers must match the open descriptor; one redirected to a file has another identity,
    // although the variable is still set.
    return deviceOk && inodeOk && device == static_cast<qulonglong>(info.st_dev) &&
           inode == static_cast<qulonglong>(info.st_ino);
}

bool isJournalStream(int fd)
{
    // Read afresh: a line is rare, and a descriptor may be redirected after start.
    return isJournalStream(fd, qgetenv("JOURNAL_STREAM"));
}

void writeLine(FILE *stream, const QString &line, LogSeverity severity)
{
    // A warning on the journal starts with "<4>". The prefix is added outside safeLineText, and
    // the final line break is the only raw one, since those inside the line are escaped.
    QByteArray text;
    if (isJournalStream(::fileno(stream)))
        text = QByteArray("<") + journalPriority(severity) + '>';
    text += safeLineText(line).toUtf8();
    text += '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
    std::fflush(stream);
}
