#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

// How much a line matters, in the system journal's terms.
enum class LogSeverity { debug, info, warning, error };

// The two channels a process writes besides the user's activity log. They stay apart:
// - debug: the engine's tagged lines ("[bridge] …", "[network] …", "ReverbPush …", "MacosDaemon.…",
//   "BridgeTaskHandler…"), never shown to the user. Written to a terminal, a file or a pipe only when
//   debug lines are shown; the journal always takes them, at debug priority, out of sight unless asked for.
// - system: the host's few lines ("Keep Running …", "launchctl …", "Quit: …"), always written, as warnings.
// Both go to standard error.
enum class LogChannel { debug, system };

void writeLog(LogChannel channel, const QString &line);

// Whether debug lines reach a standard error that is not the journal: off unless QUILLBEAM_DEBUG=1 or a
// command's --verbose turned them on.
bool debugLinesShown();
void setDebugLinesShown(bool shown);

// While alive, every line of its channel is collected here instead of being written. Captures of one
// channel nest: the innermost one receives the lines.
class LogCapture {
public:
    explicit LogCapture(LogChannel channel);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QStringList &lines() const { return lines_; }
    // Lines that begin with the given text.
    QStringList linesStartingWith(const QString &prefix) const;
    void clear() { lines_.clear(); }

private:
    friend void writeLog(LogChannel channel, const QString &line);
    LogChannel channel_;
    QStringList lines_;
    LogCapture *outer_ = nullptr;
};

// True when the descriptor `fd` is the stream systemd connected to the journal; `journalStream` is the
// JOURNAL_STREAM value ("<device>:<inode>") it hands to such programs.
bool isJournalStream(int fd, const QByteArray &journalStream);
bool isJournalStream(int fd);

// `text` made safe for one line of a log or a terminal: control characters (line breaks and escape sequences
// included), Unicode line separators and bidirectional overrides are shown escaped ("\n", "\x1b", "\u202e"),
// so text from outside (a printer's name, a server's message) can neither start a journal line of its own
// nor drive the terminal. Everything else is left as it is.
QString safeLineText(const QString &text);

// Writes one line to `stream` at once, made safe by safeLineText. On the journal the line carries the "<N>"
// prefix that gives its priority (3 error, 4 warning, 6 info, 7 debug).
void writeLine(FILE *stream, const QString &line, LogSeverity severity);
