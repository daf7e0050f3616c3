#pragma once

#include <QByteArray>
#include <QString>

// Where the log lines of this process end up (they go to standard error), in words a user can follow: a
// file's path, the system journal, or the terminal the program was started from.
QString standardErrorDestination();

// The same for the descriptor `fd`, given the JOURNAL_STREAM value ("<device>:<inode>") that systemd hands
// to the programs whose output it sends to the journal.
QString describeLogDestination(int fd, const QByteArray &journalStream);
