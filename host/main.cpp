// quillbeam_bridge: the host executable. With a command it works without window or tray; without one (or
// as the Keep Running agent, or handed a "quillbeam:" link) it is the desktop application.
#include "check_command.h"
#include "desktop_loader.h"
#include "platform/settings_owner.h"
#include "headless_service.h"
#include "pair_command.h"
#include "platform/system_service_user.h"
#include "run_command.h"
#include "status_command.h"
#include "unpair_command.h"

#include "bridge/core/log_sink.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/server/pairing_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <optional>

namespace {

// Printed to standard output by --help and to standard error by fail(). Keep it in step with the
// argument checks in main, which do not read it.
constexpr char usage[] =
    "Usage: quillbeam_bridge [COMMAND]\n"
    "\n"
    "Without a command the desktop application starts: a window, a tray icon and the bridge. A copy that\n"
    "is already running is brought forward instead. A quillbeam: link as the only argument is handed to it.\n"
    "\n"
    "Commands:\n"
    "  pair --server URL [--name NAME] CODE   pair this computer with a business using a one-time code\n"
    "  run --headless [--wait-for-pairing]    run the bridge without a window; log lines and status go to\n"
    "                                         standard output (SIGTERM/SIGINT stop, SIGHUP reloads); with\n"
    "                                         --wait-for-pairing an unpaired bridge waits for a pairing\n"
    "                                         instead of exiting (the systemd units use it)\n"
    "  check                                  load printers once, probe them and print the health report\n"
    "  unpair                                 forget this computer's credential and tell the server\n"
    "  status [--json]                        ask the running bridge of this user (desktop or headless)\n"
    "                                         for its status, printers and latest log lines; exits 0\n"
    "                                         idle, printing or starting, 1 when asking failed, 3 offline,\n"
    "                                         4 not paired, 5 when no bridge runs; as root it asks the\n"
    "                                         system service's bridge (and root's own)\n"
    "  --launchd-agent                        the desktop application as Keep Running starts it at login\n"
    "  --help                                 show this text\n"
    "  --version                              show the version\n"
    "\n"
    "Options for every command:\n"
    "  --verbose                              also write the debug lines to standard error (as\n"
    "                                         QUILLBEAM_DEBUG=1 does; under systemd the journal always\n"
    "                                         has them, at debug priority)\n"
    "Options for pair, check and unpair:\n"
    "  --system                               work on the system service's settings, as its user\n"
    "                                         \"quillbeam\" (run as root: sudo quillbeam_bridge pair --system ...)\n"
    "\n"
    "Settings live in $XDG_CONFIG_HOME/quillbeam (default ~/.config/quillbeam); the system service's in\n"
    "/var/lib/quillbeam-bridge/config/quillbeam. Errors go to standard error.\n";

// For misuse of the command line: prints the message, then the usage, and returns 2 for main to
// pass on. The exit codes that the usage lists for status leave 2 out, so a script can tell a
// mistyped call from an answer.
int fail(const char *message)
{
    std::fprintf(stderr, "%s\n\n%s", message, usage);
    return 2;
}

// What a command did not handle itself ends it with a message on standard error and status 1; without this
// the failed task would leave the event loop running with nothing left to end it.
QCoro::Task<int> failingClearly(QString command, QCoro::Task<int> task)
{
    // Both parameters are taken by value, so they live in the coroutine's own frame for as long as
    // the task is suspended.
    QString failure;
    try {
        // An exception that ended the task is thrown again here, where the handlers below can turn
        // it into a message.
        co_return co_await std::move(task);
    } catch (const BridgeApiException &error) {
        failure = error.message;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        // Catches whatever is left, so that the continuation in runToExit still gets an exit code.
        failure = QStringLiteral("an unknown error");
    }
    printError(QStringLiteral("quillbeam_bridge %1 failed: %2").arg(command, failure));
    co_return 1;
}

// Runs a command's task on the event loop and gives its exit code.
int runToExit(const QString &command, QCoro::Task<int> task)
{
    std::optional<int> exitCode;
    // The continuation writes to a local variable by reference; that holds because this function
    // stays in exec() until the continuation calls exit.
    failingClearly(command, std::move(task)).then([&exitCode](int code) {
        exitCode = code;
        QCoreApplication::exit(code);
    });
    // A task that never suspended has finished by now, and its call to exit() had no effect
    // because no loop was running. Starting the loop then would wait for an exit that has already
    // passed, so the stored code is returned directly.
    if (exitCode)
        return *exitCode;
    return QCoreApplication::exec();
}

// The bridge runs only as the owner of its settings; `status` may still ask.
bool refusedOnAnotherUsersSettings()
{
    // An empty text means that the settings may be used; otherwise it is the message for the user.
    const QString problem = settingsOwnerProblem();
    if (problem.isEmpty())
        return false;
    std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Decided from the raw arguments, before a QCoreApplication exists in this process, so the
    // desktop library's main routine starts without one. The owner check comes first here as well
    // and ends the process with 1.
    if (startsDesktopApplication(argc, argv))
        return refusedOnAnotherUsersSettings() ? 1 : runDesktopApplication(argc, argv);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbeam_bridge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLBEAM_VERSION));
    // Drops the program name. Options are then removed from this list as they are recognised, so
    // each later test sees only what is left.
    QStringList args = QCoreApplication::arguments().mid(1);
    // Accepted at any position: "--verbose run --headless" and "run --headless --verbose" leave
    // the same list.
    if (args.removeAll(QStringLiteral("--verbose")) > 0)
        setDebugLinesShown(true);

    // Looked for among all arguments and before any command is handled, so "pair --help" prints
    // the text without pairing and without switching user.
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (args.contains(QStringLiteral("--version"))) {
        std::printf("quillbeam_bridge %s\n", QUILLBEAM_VERSION);
        return 0;
    }
    // A call with no arguments at all went to the desktop application above, so an empty list here
    // means that --verbose stood alone.
    if (args.isEmpty())
        return fail(
            "--verbose goes with a command; the desktop application writes its debug lines with QUILLBEAM_DEBUG=1.");

    // From here on args holds only what follows the command.
    const QString command = args.takeFirst();
    // The system service's settings are worked on as its user: decided before whose settings these are.
    if (args.removeAll(QStringLiteral("--system")) > 0) {
        // Tested before the switch of user, so a misplaced --system ends with 2 and changes
        // nothing.
        if (command != QStringLiteral("pair") && command != QStringLiteral("check") &&
            command != QStringLiteral("unpair"))
            return fail("--system goes with pair, check or unpair.");
        // Gives a text only when the switch failed. The command must not go on then, as it would
        // work on the settings of the calling user instead.
        if (const auto problem = SystemServiceUser::become()) {
            printError(QStringLiteral("quillbeam_bridge %1 --system: %2").arg(command, *problem));
            return 1;
        }
    }
    // Checked after a possible --system, so the question is put for the user that the process has
    // become.
    const QStringList ownersOnly = {QStringLiteral("run"), QStringLiteral("pair"), QStringLiteral("unpair")};
    if (ownersOnly.contains(command) && refusedOnAnotherUsersSettings())
        return 1;
    if (command == QStringLiteral("run")) {
        const bool waitForPairing = args.removeAll(QStringLiteral("--wait-for-pairing")) > 0;
        // With --wait-for-pairing taken out, exactly --headless has to remain: "run --headless
        // --wait-for-pairing" passes, while "run" alone or with a further word ends with 2.
        if (args != QStringList{QStringLiteral("--headless")})
            return fail("The bridge runs with a window only in the desktop build; use: run --headless");
        return runToExit(command, runHeadlessCommand(waitForPairing));
    }
    if (command == QStringLiteral("check") && args.isEmpty())
        return runToExit(command, checkCommand());
    if (command == QStringLiteral("unpair") && args.isEmpty())
        return runToExit(command, unpairCommand());
    if (command == QStringLiteral("status")) {
        if (!args.isEmpty() && args != QStringList{QStringLiteral("--json")})
            return fail("status takes no argument but --json.");
        // The test above leaves two cases, no argument or --json alone, so a list that is not
        // empty means JSON.
        return runToExit(command, statusCommand(!args.isEmpty()));
    }
    if (command == QStringLiteral("pair")) {
        QCommandLineParser parser;
        parser.addOption({QStringLiteral("server"), QStringLiteral("server address"), QStringLiteral("URL")});
        parser.addOption({QStringLiteral("name"), QStringLiteral("device name"), QStringLiteral("NAME")});
        parser.addPositionalArgument(QStringLiteral("code"), QStringLiteral("pairing code"));
        // The parser skips the first entry as a program name, so the command stands in for it.
        // parse() reports a mistake through its result, whereas process() would end the program
        // itself.
        if (!parser.parse(QStringList{QStringLiteral("pair")} + args))
            return fail(parser.errorText().toUtf8().constData());
        // The parser accepts missing options and any number of positional arguments, so both are
        // checked here.
        if (!parser.isSet(QStringLiteral("server")) || parser.positionalArguments().size() != 1)
            return fail("pair needs --server URL and exactly one CODE.");
        // Refused before the task starts, so a bad address counts as misuse, with the usage and
        // status 2, and not as a failed pairing with status 1.
        if (const auto problem = PairingService::serverAddressProblem(parser.value(QStringLiteral("server"))))
            return fail(problem->toUtf8().constData());
        // Without --name the parser gives an empty string, and that is what pairCommand receives.
        return runToExit(command,
                         pairCommand(parser.value(QStringLiteral("server")), parser.value(QStringLiteral("name")),
                                     parser.positionalArguments().first()));
    }
    return fail("Unknown command.");
}
