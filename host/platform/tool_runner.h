#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>

// The outcome of running a command-line tool.
struct ToolRun {
    bool started = false;
    bool timedOut = false; // still running when its time limit ran out; it was killed
    int exitCode = -1;
    QString error; // why it could not start, ran out of time, or how it ended when it crashed

    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs `program` with `arguments` without blocking the event loop, and gives its outcome once it has
// exited or, after `limit`, once it has been killed: a stuck `systemctl --user` must not freeze printing
// or the answers to other copies. Its output is discarded: the Keep Running tools' chatter is neither
// shown nor logged.
QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, std::chrono::milliseconds limit);
