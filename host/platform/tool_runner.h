#pragma once

#include <QString>
#include <QStringList>

// The outcome of running a command-line tool to its end.
struct ToolRun {
    bool started = false;
    int exitCode = -1;
    QString error; // why it could not start, or how it ended when it crashed

    bool succeeded() const { return started && exitCode == 0; }
};

// Runs `program` with `arguments` and blocks until it exits. Its output is discarded: the Keep Running
// tools' chatter is neither shown nor logged.
ToolRun runTool(const QString &program, const QStringList &arguments);
