#include "tool_runner.h"

#include <QProcess>

ToolRun runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    ToolRun run;
    if (!process.waitForStarted(-1)) {
        run.error = process.errorString();
        return run;
    }
    run.started = true;
    process.waitForFinished(-1);
    if (process.exitStatus() == QProcess::CrashExit) {
        run.error = process.errorString();
        return run;
    }
    run.exitCode = process.exitCode();
    return run;
}
