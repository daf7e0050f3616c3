/*
 * Asks a bridge that is already running what it is doing, prints the answer and turns it into an
 * exit code. The command walks a fixed order of local sockets; a socket nobody usable listens on
 * is passed over, and the first bridge reached settles the result, even when its answer is
 * unusable. The answer is one line, checked and parsed before any printing, so the printing code
 * can rely on an object with a string "status". With JSON output, one object is printed in every
 * outcome, failures included.
 */
#include "status_command.h"

#include "headless_service.h"
#include "platform/local_socket_peer.h"
#include "platform/single_instance.h"
#include "platform/status_channel.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>

namespace {

using namespace std::chrono_literals;

// Spent per candidate, not in total: with four candidates that all hang, the search takes up to 4
// s before it reports that no bridge runs.
constexpr auto connectWait = 1s;
// A bridge answers at once; one that does not within this is stalled.
constexpr auto answerWait = 5s;

// Process exit codes that scripts may test, so the numbers must stay put. 1 covers both an
// unusable answer and a status this program does not know.
enum ExitCode { running = 0, askFailed = 1, offline = 3, notPaired = 4, noBridge = 5 };

// Where a bridge of this user may answer, in the order they are asked: the desktop application, then a
// headless bridge (in its unit's folder, in this user's runtime folder, in the system-wide unit's folder).
QStringList socketCandidates()
{
    const QString userFolder = SingleInstance::defaultRuntimeFolder();
    QStringList candidates;
    if (!userFolder.isEmpty())
        candidates << SingleInstance(userFolder).socketPath();
    // Two of these folders can be the same one. The `contains` check then keeps the earlier place
    // in the order, so no socket is asked twice.
    for (const QString &folder : {headlessStatusFolder(), userFolder, QString::fromLatin1(systemUnitRuntimeFolder)}) {
        const QString socket = headlessStatusSocket(folder);
        if (!socket.isEmpty() && !candidates.contains(socket))
            candidates << socket;
    }
    return candidates;
}

// One of the two members is filled, never both. Either way a bridge was reached and the search
// ends; "try the next socket" is the empty optional around this struct.
struct Answer {
    std::optional<nlohmann::ordered_json> report;
    QString failure; // set when a bridge was reached but its answer is not a report
};

// Asks the bridge at `socketPath`; nothing when no bridge of this user listens there.
std::optional<Answer> ask(const QString &socketPath)
{
    if (!QFileInfo::exists(socketPath))
        return std::nullopt;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(static_cast<int>(std::chrono::milliseconds(connectWait).count())))
        return std::nullopt; // left over from a bridge that has gone
    // Checked before the request is written: a peer that is turned down counts as no bridge at
    // all, and the search goes on.
    if (!peerMayAnswer(socket, socketPath))
        return std::nullopt;
    socket.write(statusRequest);
    const QDeadlineTimer deadline(answerWait);
    // A wait ends with whatever has arrived, perhaps half a line, hence the loop. All rounds share
    // one deadline: if the first piece comes after 2 s, 3 s remain for the rest. A closed
    // connection ends the loop early, and the check below still accepts a full line received
    // before the close.
    while (!socket.canReadLine() && !deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    if (!socket.canReadLine())
        return Answer{std::nullopt, QStringLiteral("The bridge at %1 did not answer.").arg(socketPath)};

    const QByteArray line = socket.readLine().trimmed();
    const QList<QByteArray> parts = line.split(' ');
    // The expected form is "ok PID JSON". Spaces inside the JSON split it further, so only a lower
    // bound on the parts is checked. Exactly two parts, "ok 4217", is a bridge that gives its
    // process number and no report; the message can then name the process.
    if (parts.size() < 3 || parts[0] != "ok") {
        const QString who = parts.size() == 2 && parts[0] == "ok"
                                ? QStringLiteral("The running bridge (process %1)").arg(QString::fromLatin1(parts[1]))
                                : QStringLiteral("The bridge at %1").arg(socketPath);
        return Answer{std::nullopt, who + QStringLiteral(" does not answer status requests; it may be an older "
                                                         "version. Restart it to ask again.")};
    }
    // Cut from the whole line, because joining the parts is not needed to keep the JSON's own
    // spaces. For "ok 4217 {…}" the offset is 2 + 4 + 2 = 8, the position of the brace; the last 2
    // are the separating spaces.
    const QByteArray text = line.mid(parts[0].size() + parts[1].size() + 2);
    nlohmann::ordered_json report =
        nlohmann::ordered_json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    // With exceptions switched off, a parse error gives a discarded value, which is not an object
    // and fails here too. Later code reads `report["status"]` through a const reference, which
    // requires the key to exist.
    if (!report.is_object() || !report.contains("status") || !report["status"].is_string())
        return Answer{std::nullopt,
                      QStringLiteral("The bridge at %1 sent an answer that is not a status report.").arg(socketPath)};
    return Answer{std::move(report), {}};
}

// Whether the system-wide unit's bridge runs where this user cannot ask it (only its own user and root may).
bool systemServiceOutOfReach()
{
    // A folder this user can see but not enter hides the socket inside it, so `ask` took it for
    // missing. This tells that case apart from no bridge running.
    const QFileInfo folder(QString::fromLatin1(systemUnitRuntimeFolder));
    return folder.isDir() && !folder.isExecutable();
}

// One JSON object on standard output, in ASCII: whatever the server named a printer, it reaches the terminal
// escaped.
void printJson(const nlohmann::ordered_json &value)
{
    // The `replace` handler puts a replacement character where a string holds invalid UTF-8; the
    // default handler would throw.
    const std::string text = value.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The one JSON object `status --json` prints when there is no report.
void printJsonError(const QString &message)
{
    // "status" is null here and a string in a report, so a script can tell the two apart by that
    // one key.
    printJson(nlohmann::ordered_json{{"version", 1}, {"status", nullptr}, {"error", message.toStdString()}});
}

// Null, a number or an absent field's default all become an empty string instead of a type error;
// callers use that to leave a line out.
QString text(const nlohmann::ordered_json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

int exitCodeFor(const QString &status)
{
    if (status == QStringLiteral("idle") || status == QStringLiteral("printing") ||
        status == QStringLiteral("starting"))
        return running;
    if (status == QStringLiteral("offline"))
        return offline;
    if (status == QStringLiteral("notPaired"))
        return notPaired;
    // A status not listed above ends with 1 even though its report was printed in full.
    return askFailed;
}

void printReport(const nlohmann::ordered_json &report)
{
    const QString pid = report.contains("pid") ? QString::number(report["pid"].get<qint64>()) : QStringLiteral("?");
    // Without a label, the raw status word is shown.
    printLine(QStringLiteral("QuillBeam Bridge (%1, process %2): %3")
                  .arg(text(report.value("bridge", nlohmann::ordered_json())), pid,
                       text(report.value("status_label", report["status"]))));
    const QString business = text(report.value("business", nlohmann::ordered_json()));
    const QString device = text(report.value("device", nlohmann::ordered_json()));
    if (!business.isEmpty())
        printLine(QStringLiteral("Paired with: %1 (this device: \"%2\")").arg(business, device));
    else if (!device.isEmpty())
        printLine(QStringLiteral("Paired as: \"%1\"").arg(device));
    const QString server = text(report.value("server", nlohmann::ordered_json()));
    if (!server.isEmpty())
        printLine(QStringLiteral("Server: ") + server);
    // A report without this field reads as "down".
    printLine(QStringLiteral("Live connection: ") +
              (report.value("push_connected", false) ? QStringLiteral("up") : QStringLiteral("down")));
    const QString lastError = text(report.value("last_error", nlohmann::ordered_json()));
    if (!lastError.isEmpty())
        printLine(QStringLiteral("Last error: ") + lastError);
    const QString outcomes = text(report.value("outcomes", nlohmann::ordered_json()));
    if (!outcomes.isEmpty())
        printLine(outcomes);

    const nlohmann::ordered_json printers = report.value("printers", nlohmann::ordered_json::array());
    printLine(printers.empty() ? QStringLiteral("Printers: none known") : QStringLiteral("Printers:"));
    for (const nlohmann::ordered_json &printer : printers) {
        const QString address = text(printer.value("address", nlohmann::ordered_json()));
        // Without an address, the "reachable" field is not consulted at all.
        const QString reach = address.isEmpty()                   ? QStringLiteral("no network address")
                              : printer.value("reachable", false) ? QStringLiteral("reachable")
                                                                  : QStringLiteral("not reachable from here");
        QString line = QStringLiteral("  %1").arg(text(printer.value("name", nlohmann::ordered_json())));
        if (!address.isEmpty())
            line += QStringLiteral(" (%1)").arg(address);
        const QString status = text(printer.value("status", nlohmann::ordered_json()));
        // A printer named "Bar" with no address and the status "idle" gives "  Bar: no network
        // address, idle".
        printLine(line + QStringLiteral(": ") + reach + (status.isEmpty() ? QString() : QStringLiteral(", ") + status));
    }

    const nlohmann::ordered_json log = report.value("log", nlohmann::ordered_json::array());
    if (!log.empty())
        printLine(QStringLiteral("Recent activity:"));
    for (const nlohmann::ordered_json &line : log)
        printLine(QStringLiteral("  ") + text(line));
}

} // namespace

// Nothing in here suspends: the waits in `ask` block the calling thread until the answer is in or
// time runs out.
QCoro::Task<int> statusCommand(bool json)
{
    for (const QString &socketPath : socketCandidates()) {
        const std::optional<Answer> answer = ask(socketPath);
        if (!answer)
            continue;
        // A bridge that was reached but failed to report ends the search; later sockets are not
        // tried in its place.
        if (!answer->report) {
            printError(answer->failure);
            if (json)
                printJsonError(answer->failure);
            co_return askFailed;
        }
        const nlohmann::ordered_json &report = *answer->report;
        if (json)
            printJson(report);
        else
            printReport(report);
        // The exit code follows the bridge's status in both output forms, so an offline bridge
        // gives 3 although asking it succeeded.
        co_return exitCodeFor(text(report["status"]));
    }
    const QString none = systemServiceOutOfReach()
                             ? QStringLiteral("No QuillBeam Bridge of this user is running. The system service "
                                              "runs as its own user; ask it with: sudo quillbeam_bridge status")
                             : QStringLiteral("No QuillBeam Bridge of this user is running.");
    printError(none);
    if (json)
        printJsonError(none);
    co_return noBridge;
}
