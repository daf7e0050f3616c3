/*
 * Runs a child process inside a coroutine that suspends on a promise until the child ends, cannot
 * start or exceeds its limit. The process's state after resuming, not the signal that fired,
 * decides which outcome is reported.
 */
#include "tool_runner.h"

#include <QCoroFuture>
#include <QFuture>
#include <QProcess>
#include <QPromise>
#include <QTimer>

#include <memory>

QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QTimer limitTimer;
    limitTimer.setSingleShot(true);

    // Whichever comes first ends the wait: the exit, a failure to start, or the limit.
    auto ended = std::make_shared<QPromise<void>>();
    ended->start();
    QFuture<void> endedFuture = ended->future();
    // More than one of the signals can arrive, but a promise may finish only once.
    const auto end = [ended] {
        if (!ended->future().isFinished())
            ended->finish();
    };
    QObject::connect(&process, &QProcess::finished, end);
    // A failed start never emits finished, so it must end the wait here; a crash emits finished as
    // well.
    QObject::connect(&process, &QProcess::errorOccurred, [end](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            end();
    });
    QObject::connect(&limitTimer, &QTimer::timeout, end);

    limitTimer.start(limit);
    process.start();
    co_await endedFuture;

    ToolRun run;
    if (process.error() == QProcess::FailedToStart) {
        run.error = process.errorString();
        co_return run;
    }
    run.started = true;
    // Still running after the wait means that the timer ended it.
    if (process.state() != QProcess::NotRunning) {
        run.timedOut = true;
        // A limit of 2500 ms reads as "2.5 s".
        run.error =
            QStringLiteral("did not finish within %1 s; stopped it").arg(static_cast<double>(limit.count()) / 1000.0);
        process.kill();
        process.waitForFinished(1000); // a killed child is reaped at once
        co_return run;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        run.error = process.errorString();
        co_return run;
    }
    run.exitCode = process.exitCode();
    co_return run;
}
