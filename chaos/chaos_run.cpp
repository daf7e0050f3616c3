// The chaos run: the same engine the bridge runs, wired to real HTTP, WebSocket and TCP on loopback, with
// the faults and jobs of a seeded plan fired at their offsets from the start.
#include "chaos_run.h"

#include "chaos_tickets.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"
#include "bridge/server/bridge_api_client.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/server/pairing_service.h"
#include "bridge/printing/printer_service.h"
#include "bridge/printing/reachability_probe.h"
#include "bridge/server/reverb_push.h"
#include "bridge/settings/settings_store.h"
#include "devserver/dev_server.h"
#include "devserver/printer_emulator.h"
#include "devserver/realtime_service.h"
#include "plugins/preferences/qsettings_preferences.h"
#include "plugins/secure_store/memory_secure_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// The plan's fault events use their printer number directly as the key into printers_, and
// printers_.at throws for a number that is not there. These ids therefore have to stay equal to
// the numbers the plan hands out.
constexpr int firstPrinterId = 1;
constexpr int secondPrinterId = 2;
// Both emulators listen on this one port, which works because their addresses differ. The
// reachability probe gets the same port, so it asks the emulators themselves.
constexpr quint16 rawPrintingPort = 9100;
// Bounds on the run's own waits, far above what each step needs.
constexpr Duration startLimit = 30s;
// Besides a normal stop, this bounds the stop in the destructor and is part of the wait for a
// restart still under way.
constexpr Duration stopLimit = 40s;
// Running past this limit is not an error: run() ignores the result and checks whatever the
// printers have received by then.
constexpr Duration quietLimit = 10s;
// The longest a reset window waits for a job to cut off.
constexpr Duration resetWindowLimit = 8s;

// A network that never changes: the run is about the server and the printers, not about moving networks.
class FixedNetwork final : public NetworkWatcher {
public:
    NetworkSnapshot current() const override { return snapshot_; }
    QCoro::Task<> start() override { co_return; }
    QCoro::Task<NetworkSnapshot> refresh() override { co_return snapshot_; }
    QCoro::Task<> dispose() override { co_return; }
    QCoro::Task<QStringList> localIPv4Addresses() override { co_return QStringList{}; }

private:
    // current() and refresh() both answer with this one value, so the engine can see no change
    // between two looks.
    NetworkSnapshot snapshot_{{QStringLiteral("ethernet")}, {QStringLiteral("192.168.77.20")}};
};

// Runs the event loop until `done` holds or `limit` has passed; whether it held.
bool spinUntil(const std::function<bool()> &done, Duration limit)
{
    const QDeadlineTimer deadline(limit.count());
    // A short timer keeps the loop waking up even when nothing else happens.
    QTimer wake;
    wake.start(10);
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left. It is called again on every turn of the loop and may do work of its own, as the
    // one in _runPlan does.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Timers, slots and resumed coroutines run inside this call. Members of the run can
        // therefore change between two tests of the condition, and a handler may itself spin a
        // nested loop.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Lets ordinary code wait for a coroutine: the task's outcome goes into a shared state and the
// event loop runs until that state is done. Blocking instead would hang, since the server that
// answers the task lives on the same loop. Nothing here cancels the task on a timeout; only the
// wait ends, with an exception naming `what`.
template<typename T>
T finishWithin(QCoro::Task<T> task, Duration limit, const char *what)
{
    auto state = std::make_shared<CompletionState<T>>();
    (void)detail::settleInto(std::move(task), state);
    if (!spinUntil([&] { return state->isDone(); }, limit))
        throw std::runtime_error(std::string(what) + " did not finish in time");
    return state->result();
}

class ChaosRun {
public:
    explicit ChaosRun(const ChaosOptions &options) : options_(options), plan_(ChaosPlan::make(options)) {}

    ~ChaosRun()
    {
        // The engine goes first, at rest: its last connections and requests end against peers that still
        // exist. After a finished run the stop finds nothing running.
        if (runtime_) {
            // The destructor also runs while an exception from run() unwinds, and a second one
            // escaping here would end the program. A stop that fails or takes too long is
            // therefore swallowed.
            try {
                finishWithin(runtime_->stop(), stopLimit, "stopping the bridge");
            } catch (const std::exception &) {
            }
        }
        runtime_.reset();
        // A child is still alive here when run() left early with an exception. Waiting for its end
        // keeps it from outliving the temporary folder that holds its home and settings.
        if (bridge_ && bridge_->state() != QProcess::NotRunning) {
            bridge_->kill();
            bridge_->waitForFinished(5000);
        }
        bridge_.reset();
        // The push service was built on a reference to the server, so it has to go before it.
        realtime_.reset();
        server_.reset();
        printers_.clear();
        // The preferences point at a file in configDir_, which is removed with the members after
        // this body. Letting go of the store first means nothing reaches for that file later.
        SettingsStore::use(nullptr, nullptr);
    }

    ChaosReport run()
    {
        QElapsedTimer total;
        total.start();
        clock_.start();
        startedAt_ = QDateTime::currentDateTime();
        DebugCapture debugLines;
        debug_ = &debugLines;
        const auto forgetDebugLines = qScopeGuard([this] { debug_ = nullptr; });
        _setUp();

        ChaosReport report;
        report.seed = options_.seed;
        report.jobs = int(plan_.jobs.size());
        report.largeJobs =
            int(std::count_if(plan_.jobs.begin(), plan_.jobs.end(), [](const auto &job) { return job.large; }));
        report.faultPeriod = options_.faultPeriod;
        report.faults = plan_.faultCounts();

        _progress(QStringLiteral("Starting the bridge"));
        if (runtime_) {
            finishWithin(runtime_->start(), startLimit, "starting the bridge");
            if (runtime_->currentStatus() != BridgeStatus::idle)
                throw std::runtime_error("the bridge did not become idle: " + runtime_->statusLabel().toStdString());
        } else {
            _startBridgeProcess();
            if (!spinUntil([this] { return childStatus_ == QLatin1String("Idle"); }, startLimit))
                throw std::runtime_error("the bridge process did not become idle: " + childStatus_.toStdString());
        }

        QTimer drains;
        QObject::connect(&drains, &QTimer::timeout, [this] { _drain(); });
        drains.start(int(options_.drainInterval.count()));

        _progress(QStringLiteral("Faults on for %1 s").arg(options_.faultPeriod.count() / 1000.0));
        _runPlan();
        // A restart still under way finishes first: the settling is the running bridge's.
        spinUntil([this] { return !restarting_; }, stopLimit + startLimit);
        killArmed_ = false;
        if (!runtime_)
            spinUntil([this] { return bridge_ && bridge_->state() == QProcess::Running; }, startLimit);
        _clearFaults();
        faultsCleared_.start();
        if (pushUp_)
            pushBackAfterFaults_ = 0ms;

        _progress(QStringLiteral("Faults cleared; letting the bridge settle"));
        QElapsedTimer settling;
        settling.start();
        report.settled = spinUntil([this] { return _settled(); }, options_.effectiveSettleLimit());
        report.settleTime = Duration(settling.elapsed());
        if (options_.reusedIdJobs > 0 && report.settled)
            _restoreServer(report);

        drains.stop();
        _watchPush();
        report.pushUpAtEnd = pushUp_;
        _progress(QStringLiteral("Stopping the bridge"));
        if (runtime_) {
            finishWithin(runtime_->stop(), stopLimit, "stopping the bridge");
            // Probes started by hand-backs and the printers' last connections end on their own, quickly.
            spinUntil([this] { return !runtime_->isProbing() && _printersQuiet(); }, quietLimit);
        } else {
            stopping_ = true;
            ::kill(pid_t(bridge_->processId()), SIGTERM);
            if (!spinUntil([this] { return bridge_->state() == QProcess::NotRunning; }, stopLimit))
                throw std::runtime_error("the bridge process did not stop");
            spinUntil([this] { return _printersQuiet(); }, quietLimit);
        }
        report.kills = killsDone_;

        report.driverDrains = driverDrains_;
        report.pushNotices = pushNotices_;
        report.pushConnects = pushConnects_;
        report.pushBackAfterFaults = pushBackAfterFaults_;
        _readDebugLines();
        report.unexpectedErrors = unexpectedErrors_;
        _traceUnprintedJobs();
        const std::map<int, QHostAddress> addresses{{firstPrinterId, options_.firstPrinter},
                                                    {secondPrinterId, options_.secondPrinter}};
        std::vector<ChaosDelivery> deliveries = _deliveries();
        if (beforeRestore_) {
            // Each part is checked on its own: the same ids name other jobs on either side of the restore.
            // A ticket's header names its number, and the numbers go on across the restore.
            const int lastBefore = int(plan_.jobs.size());
            std::vector<ChaosDelivery> before;
            std::erase_if(deliveries, [&](const ChaosDelivery &delivery) {
                const std::optional<int> number = chaos_tickets::numberOf(delivery.bytes);
                if (number && *number > lastBefore)
                    return false;
                before.push_back(delivery);
                return true;
            });
            report.check(
                beforeRestore_->jobs, beforeRestore_->tickets, before, addresses, beforeRestore_->bridgeLog,
                ChaosEvidence{windows_, beforeRestore_->acknowledgements, {}, options_.outcomeGrace, {}, kills_});
        }
        const std::vector<QueuedJob> serverJobs = server_->state().jobs.jobs();
        report.check(serverJobs, tickets_, deliveries, addresses, bridgeLog_,
                     ChaosEvidence{windows_, acknowledgements_, {}, options_.outcomeGrace, {}, kills_});
        if (beforeRestore_) {
            report.reusedIdJobs = int(tickets_.size());
            report.reusedIdPrinted = int(std::count_if(serverJobs.begin(), serverJobs.end(), [](const QueuedJob &job) {
                return job.state == JobState::printed;
            }));
            report.jobs += report.reusedIdJobs;
        }
        report.totalTime = Duration(total.elapsed());
        return report;
    }

private:
    void _progress(const QString &line) const
    {
        if (options_.progress)
            options_.progress(line);
    }

    void _setUp()
    {
        if (!configDir_.isValid())
            throw std::runtime_error("no temporary folder for the bridge's settings");
        SettingsStore::use(std::make_shared<QSettingsPreferences>(configDir_.filePath(QStringLiteral("bridge.ini"))),
                           std::make_shared<MemorySecureStore>());

        DevServerOptions serverOptions;
        serverOptions.claimLease = options_.claimLease;
        serverOptions.handBackWindow = options_.handBackWindow;
        // A line per request would bury the figures.
        serverOptions.log = [](const QString &) {};
        server_ = std::make_unique<DevServer>(serverOptions);
        if (!server_->start(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the reference server could not listen on 127.0.0.1");
        realtime_ = std::make_unique<RealtimeService>(*server_);
        if (!realtime_->start(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the push service could not listen on 127.0.0.1");
        QObject::connect(server_.get(), &DevServer::requestArrived, server_.get(),
                         [this](const QString &method, const QString &path) {
                             _trace(QStringLiteral("server: ") + method + QLatin1Char(' ') + path);
                             static const QRegularExpression ackPath(
                                 QStringLiteral("^/api/bridge/print/jobs/(\\d+)/ack$"));
                             if (const auto match = ackPath.match(path); match.hasMatch()) {
                                 acknowledgements_[match.captured(1).toInt()].push_back(QDateTime::currentDateTime());
                                 lastAcknowledgement_.start();
                                 // The ticket is on paper and its outcome on its way: the moment to pull the plug.
                                 if (killArmed_ && _deliveredInFull(match.captured(1).toInt()))
                                     _killBridgeProcess(match.captured(1).toInt());
                             }
                         });
        QObject::connect(realtime_.get(), &RealtimeService::connectionEstablished, realtime_.get(),
                         [this](const QString &) { ++pushConnects_; });

        const std::pair<int, QHostAddress> printers[] = {{firstPrinterId, options_.firstPrinter},
                                                         {secondPrinterId, options_.secondPrinter}};
        for (const auto &[id, address] : printers) {
            auto emulator = std::make_unique<PrinterEmulator>();
            if (!emulator->listen(address, rawPrintingPort)) {
                throw std::runtime_error("the printer emulator could not listen on " +
                                         address.toString().toStdString() + ":9100");
            }
            printers_[id] = std::move(emulator);
            server_->state().addPrinter(
                DevPrinter{id, QStringLiteral("Chaos printer %1").arg(id), std::nullopt, address.toString(), 80});
        }

        const QString code = server_->state().pairingCodes.issue();
        if (!options_.bridgeProgram.isEmpty()) {
            _pairBridgeProcess(code);
            return;
        }
        if (options_.kills > 0)
            throw std::runtime_error("killing the bridge needs it as a process of its own (--bridge PATH)");
        finishWithin(PairingService().pair(code, QStringLiteral("Chaos till"), server_->url().toString()), startLimit,
                     "pairing");

        RuntimeCollaborators collaborators;
        collaborators.scheduler = Scheduler::system();
        collaborators.monitor = std::make_shared<FixedNetwork>();
        // No local address to bind to: every probe and job connects unbound, as on loopback it must.
        collaborators.probe = std::make_shared<ReachabilityProbe>(
            options_.probeTimeout, rawPrintingPort, collaborators.scheduler, ReachabilityProbe::ConnectionAttempt{},
            []() -> QCoro::Task<QStringList> { co_return QStringList{}; });
        collaborators.printerFactory = makeLanPrinterFactory(collaborators.scheduler);
        collaborators.apiFactory = [scheduler = collaborators.scheduler,
                                    timeout = options_.requestTimeout](const QString &url, const QString &token) {
            return std::make_shared<BridgeApiClient>(url, token, scheduler, timeout);
        };
        collaborators.pushFactory = makeReverbPushFactory(collaborators.scheduler);
        runtime_ = std::make_unique<BridgeRuntime>(collaborators);
        QObject::connect(runtime_.get(), &ChangeNotifier::changed, runtime_.get(), [this] { _watchPush(); });
        QObject::connect(&runtime_->activityLog(), &ActivityLog::lineAdded, runtime_.get(),
                         [this](const QString &line) {
                             if (line.endsWith(QLatin1String("Push: print job queued")))
                                 ++pushNotices_;
                             bridgeLog_.read(line);
                             _trace(QStringLiteral("bridge: ") + line);
                         });
    }

    // The environment of the bridge process: a home, settings, state and credential of its own, and no
    // session bus, so the credential goes to the fallback file as on a headless box.
    QProcessEnvironment _bridgeEnvironment() const
    {
        // Pairing and every start of the bridge use this same environment. That is how a started
        // process finds the credential the pairing process stored. The rest of the system's
        // variables stay, and insert replaces the ones named below.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), configDir_.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir_.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), configDir_.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), configDir_.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + configDir_.filePath(QStringLiteral("no-bus")));
        // The run reads the engine's debug lines from standard error.
        environment.insert(QStringLiteral("QUILLBEAM_DEBUG"), QStringLiteral("1"));
        // A private folder of the run's own for the bridge's status socket, not the user's.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), configDir_.path());
        return environment;
    }

    void _pairBridgeProcess(const QString &code)
    {
        // HOME has to exist before a process is pointed at it; the run does not create the other
        // folders itself.
        QDir().mkpath(configDir_.filePath(QStringLiteral("home")));
        // Pushes notices at once and polls often without them, as a short poll policy tells it.
        server_->state().poll = {{"interval_seconds", 30}, {"interval_seconds_no_push", 5}};
        // Runs the program once with its pair command and expects exit code 0. What it wrote to
        // both output streams becomes part of the exception, as it is shown nowhere else.
        QProcess pair;
        pair.setProcessEnvironment(_bridgeEnvironment());
        pair.start(options_.bridgeProgram,
                   {QStringLiteral("pair"), QStringLiteral("--server"), server_->url().toString(),
                    QStringLiteral("--name"), QStringLiteral("Chaos till"), code});
        // The server answers from this event loop: wait by running it.
        if (!spinUntil([&] { return pair.state() == QProcess::NotRunning; }, startLimit) || pair.exitCode() != 0) {
            throw std::runtime_error("pairing the bridge process failed: " +
                                     (pair.readAllStandardOutput() + pair.readAllStandardError()).toStdString());
        }
    }

    // Used for the first start and again after each kill. The counters, the bridge log and the
    // debug lines are kept, so they add up over all processes of the run.
    void _startBridgeProcess()
    {
        bridge_ = std::make_unique<QProcess>();
        bridge_->setProcessEnvironment(_bridgeEnvironment());
        // The handlers hold their own process rather than bridge_, which points to a successor
        // once a killed process has been replaced.
        QProcess *process = bridge_.get();
        QObject::connect(process, &QProcess::readyReadStandardOutput, process, [this, process] {
            // Takes whole lines only; the beginning of an unfinished one stays in the process's
            // buffer until the rest arrives.
            while (process->canReadLine()) {
                const QString line = QString::fromUtf8(process->readLine()).trimmed();
                if (line.startsWith(QLatin1String("Status: "))) {
                    // "Status: " is 8 characters long, so "Status: Idle" leaves "Idle", the text
                    // run() waits for.
                    childStatus_ = line.mid(8);
                    _trace(QStringLiteral("bridge ") + line);
                    // Status lines are not part of the activity log, so they must not reach the
                    // bridge log.
                    continue;
                }
                // Activity-log lines start with the time of day and two spaces, as in the engine's log.
                if (line.endsWith(QLatin1String("Push: print job queued")))
                    ++pushNotices_;
                bridgeLog_.read(line);
                _trace(QStringLiteral("bridge: ") + line);
            }
        });
        QObject::connect(process, &QProcess::readyReadStandardError, process, [this, process] {
            childErrors_ += process->readAllStandardError();
            // A chunk can end in the middle of a line. With "ab\ncd" the line "ab" is taken and
            // "cd" waits for the next chunk. Decoding whole lines also keeps a character of
            // several bytes from being split.
            for (qsizetype end = childErrors_.indexOf('\n'); end >= 0; end = childErrors_.indexOf('\n')) {
                childDebugLines_ << QString::fromUtf8(childErrors_.left(end)).trimmed();
                childErrors_.remove(0, end + 1);
            }
        });
        QObject::connect(process, &QProcess::finished, process, [this](int code, QProcess::ExitStatus status) {
            _trace(QStringLiteral("bridge process ended: %1 %2")
                       .arg(code)
                       .arg(status == QProcess::CrashExit ? "crash" : "exit"));
            // An "Idle" left over from a process that has ended must not pass for the state of the
            // next one.
            childStatus_.clear();
        });
        bridge_->start(options_.bridgeProgram, {QStringLiteral("run"), QStringLiteral("--headless")});
        // Blocks without running the loop, which is enough here: it waits for the program to be
        // launched, not for anything the server has to answer.
        if (!bridge_->waitForStarted(10000))
            throw std::runtime_error("the bridge process did not start: " + bridge_->errorString().toStdString());
        _trace(QStringLiteral("bridge process started"));
    }

    // Kills the bridge as the acknowledgement of `jobId` arrives, before it can hear the answer, and starts
    // it again a moment later.
    void _killBridgeProcess(int jobId)
    {
        if (!bridge_ || bridge_->state() != QProcess::Running || stopping_)
            return;
        killArmed_ = false;
        ++killsDone_;
        kills_.push_back(QDateTime::currentDateTime());
        ::kill(pid_t(bridge_->processId()), SIGKILL);
        _trace(QStringLiteral("bridge killed as job %1's acknowledgement arrived").arg(jobId));
        restarting_ = true;
        QTimer::singleShot(500, bridge_.get(), [this] {
            const auto done = qScopeGuard([this] { restarting_ = false; });
            spinUntil([this] { return bridge_->state() == QProcess::NotRunning; }, 5s);
            if (stopping_)
                return;
            // The old process's pipes go with it; a new one starts on the same home and state.
            std::unique_ptr<QProcess> dead = std::move(bridge_);
            dead->disconnect();
            dead.release()->deleteLater();
            _startBridgeProcess();
        });
    }

    // The server restored from a backup once the bridge has settled: every job forgotten, ids from 1 again,
    // the pairing still valid. New jobs with bytes of their own are queued under ids the bridge printed
    // before, and the bridge is left to settle again. It is first given time to be heard on every outcome
    // it owes (an outcome for an old id that reached the server after the restore would settle the new
    // job of that id: no bridge could tell them apart).
    void _restoreServer(ChaosReport &report)
    {
        // The server alone does not know every outcome still owed: a job whose claim ran out while its
        // acknowledgement failed is settled there as unconfirmed, and the bridge still sends its outcome on its
        // back-off. An in-process bridge says how many it still owes; one left owed past the restore would
        // hold (and then settle) the new job of its id.
        const auto bridgeOwes = [this] { return runtime_ ? runtime_->outcomesWaiting() : 0; };
        const auto heardOnEverything = [this, bridgeOwes] {
            if (!_settled() || (lastAcknowledgement_.isValid() && lastAcknowledgement_.elapsed() < 3000))
                return false;
            return _owedOutcomes() == 0 && bridgeOwes() == 0;
        };
        // Long enough for an outcome's back-off after an outage (its ceiling doubles from 5 s).
        spinUntil(heardOnEverything, 60s);
        report.owedAtRestore = std::max(_owedOutcomes(), bridgeOwes());
        beforeRestore_ =
            Era{server_->state().jobs.jobs(), std::move(tickets_), std::move(acknowledgements_), std::move(bridgeLog_)};
        tickets_.clear();
        acknowledgements_.clear();
        bridgeLog_ = {};
        const int forgotten = server_->state().jobs.restartIds(1);
        _progress(
            QStringLiteral("Server restored from a backup: %1 jobs forgotten, ids start at 1 again").arg(forgotten));
        _trace(QStringLiteral("server restored: %1 jobs forgotten, ids from 1").arg(forgotten));
        std::mt19937 random(options_.seed ^ 0xbac0u);
        for (int i = 0; i < options_.reusedIdJobs; ++i) {
            ChaosJobPlan job;
            job.number = int(plan_.jobs.size()) + 1 + i;
            job.printer = 1 + i % 2;
            job.size =
                std::uniform_int_distribution<qsizetype>(options_.smallTicketMin, options_.smallTicketMax)(random);
            _queue(job, random);
        }
        QElapsedTimer settling;
        settling.start();
        report.settled = spinUntil([this] { return _settled(); }, options_.effectiveSettleLimit());
        report.settleTime += Duration(settling.elapsed());
    }

    // Jobs the server settled (printed, or failed by the bridge) whose outcome the bridge has not yet
    // logged as heard: it may still send them.
    int _owedOutcomes()
    {
        int owed = 0;
        for (const QueuedJob &job : server_->state().jobs.jobs()) {
            const bool settledByBridge =
                job.state == JobState::printed || (job.state == JobState::failed && !job.unconfirmed);
            if (settledByBridge && !bridgeLog_.printed.count(job.id) && !bridgeLog_.failed.count(job.id))
                ++owed;
        }
        return owed;
    }

    // Fires the plan's jobs and faults at their offsets, and lifts each window when it ends.
    void _runPlan()
    {
        // A fault waiting for its end. `at` is the planned end, and resetsBefore is the printer's
        // count of resets when the fault went on, which shows later whether the window has cut a
        // job off.
        struct Lift {
            Duration at;
            ChaosEvent event;
            int resetsBefore = 0;
        };
        std::vector<Lift> lifts;
        size_t nextEvent = 0;
        size_t nextJob = 0;
        // Seeded from the run's seed and handed to _queue in plan order, so the same seed gives
        // the same ticket bytes.
        std::mt19937 random(options_.seed ^ 0x5eedu);
        QElapsedTimer clock;
        clock.start();
        // Written as a condition but does the work of the loop: spinUntil calls it on each turn
        // and it catches up with everything now due. An event noticed after its planned end is
        // still put on and lifted in the same call.
        const auto due = [&] {
            _readDebugLines();
            const Duration now(clock.elapsed());
            // Stops at the first job not yet due, so the plan has to be sorted by offset. With
            // jobs at 0, 400 and 900 ms and now at 500, two are queued and the third waits.
            while (nextJob < plan_.jobs.size() && plan_.jobs[nextJob].at <= now)
                _queue(plan_.jobs[nextJob++], random);
            while (nextEvent < plan_.events.size() && plan_.events[nextEvent].at <= now) {
                const ChaosEvent &event = plan_.events[nextEvent++];
                _apply(event);
                // Faults without a length, such as a single dropped connection, have nothing to
                // lift.
                if (event.length > 0ms)
                    lifts.push_back({event.at + event.length, event, _resetsBy(event.printer)});
            }
            // Lifts what has ended and drops it from the list. A reset window that has cut nothing
            // off is held open, counted from its start: one from 2 s to 3 s stays until a reset
            // happens, or until 10 s at the latest.
            std::erase_if(lifts, [&](const Lift &lift) {
                if (lift.at > now)
                    return false;
                // A reset window stays open until it has cut a job off: the bridge may only have come to
                // the window's large ticket after the planned end.
                if (lift.event.fault == ChaosFault::printerReset &&
                    _resetsBy(lift.event.printer) == lift.resetsBefore && now < lift.event.at + resetWindowLimit)
                    return false;
                _lift(lift.event);
                return true;
            });
            // Ends the plan once the period is over and all jobs are queued. Windows still open at
            // that point do not hold it up.
            return now >= options_.faultPeriod && nextJob == plan_.jobs.size();
        };
        spinUntil(due, options_.faultPeriod + 60s);
        // Ends the windows the loop left open, reset windows still waiting for a job among them,
        // so that their end times are recorded.
        for (const Lift &lift : lifts)
            _lift(lift.event);
    }

    // Counts all resets since the start, so a caller has to compare two readings. Server and push
    // faults carry printer 0, which is not in printers_ and gives 0.
    int _resetsBy(int printer) const
    {
        const auto found = printers_.find(printer);
        if (found == printers_.end())
            return 0;
        const auto &connections = found->second->connections();
        return int(std::count_if(connections.begin(), connections.end(),
                                 [](const ReceivedConnection &connection) { return connection.resetByPrinter; }));
    }

    void _queue(const ChaosJobPlan &job, std::mt19937 &random)
    {
        const int printerId = job.printer == 1 ? firstPrinterId : secondPrinterId;
        ChaosTicket ticket;
        ticket.number = job.number;
        ticket.printer = printerId;
        ticket.large = job.large;
        ticket.bytes = chaos_tickets::make(job.number, printerId, options_.seed, job.size, random);
        // The server takes the ticket as base64 text, while ticket.bytes keeps the raw bytes for
        // comparison with what a printer receives.
        ticket.jobId = server_->state().queueJob(printerId, QString::fromLatin1(ticket.bytes.toBase64()));
        _trace(QStringLiteral("queued job %1 as server job %2 for printer %3, %4 bytes")
                   .arg(ticket.number)
                   .arg(ticket.jobId)
                   .arg(printerId)
                   .arg(ticket.bytes.size()));
        // Stored under the server's id, because acknowledgement paths, log lines and the server's
        // record name that id and not the plan's number. The key is still intact when it is read,
        // since the ticket's contents move only in the assignment itself.
        tickets_[ticket.jobId] = std::move(ticket);
    }

    void _trace(const QString &line) const
    {
        // Seconds since the start, padded to 8 characters with 3 decimals: 12345 ms becomes "
        // 12.345". The line is filled in last, so a percent sign inside it is not taken for a
        // placeholder.
        if (options_.trace)
            options_.trace(QStringLiteral("%1  %2").arg(double(clock_.elapsed()) / 1000.0, 8, 'f', 3).arg(line));
    }

    // Adds only the fields the event uses. A server error on "/api/x" for 3 requests with status
    // 503 reads as the fault's name followed by " /api/x x3 status 503".
    static QString describe(const ChaosEvent &event)
    {
        QString text = chaosFaultName(event.fault);
        if (event.printer)
            text += QStringLiteral(" printer %1").arg(event.printer);
        if (!event.path.isEmpty())
            text += QStringLiteral(" %1 x%2").arg(event.path).arg(event.times);
        if (event.status)
            text += QStringLiteral(" status %1").arg(event.status);
        if (event.delay > 0ms)
            text += QStringLiteral(" delay %1 ms").arg(event.delay.count());
        if (event.length > 0ms)
            text += QStringLiteral(" for %1 ms").arg(event.length.count());
        return text;
    }

    // The history of every job that did not end printed, with offsets from the start.
    void _traceUnprintedJobs()
    {
        // Everything below serves the trace alone, so it is skipped when nobody listens.
        if (!options_.trace)
            return;
        for (const QueuedJob &job : server_->state().jobs.jobs()) {
            if (job.state == JobState::printed)
                continue;
            QStringList steps;
            // The event's date minus startedAt_, in seconds: a step 1500 ms into the run shows as
            // 1.500 and can be matched with the trace lines.
            for (const JobEvent &event : job.history)
                steps << QStringLiteral("%1 %2")
                             .arg(event.event)
                             .arg(double(startedAt_.msecsTo(event.at)) / 1000.0, 0, 'f', 3);
            _trace(QStringLiteral("server job %1 ended %2%3: %4")
                       .arg(job.id)
                       .arg(jobStateText(job.state), job.unconfirmed ? QStringLiteral(" (unconfirmed)") : QString(),
                            steps.join(QStringLiteral(", "))));
        }
    }

    // The window of a fault as it was really on, found again by its place in the plan.
    static bool sameEvent(const ChaosEvent &a, const ChaosEvent &b)
    {
        // Faults of the same kind may overlap, so the kind alone does not tell them apart; the
        // planned offset, printer and path do.
        return a.at == b.at && a.fault == b.fault && a.printer == b.printer && a.path == b.path;
    }

    void _openWindow(const ChaosEvent &event)
    {
        // A fault without length was on for no span of time, so there is nothing a job's failure
        // could fall into.
        if (event.length <= 0ms)
            return;
        // The size before the next line's push_back is the index the new window will get: with 3
        // windows present it is 3. Swapping the two lines would point one past it. An index is
        // kept because growing the vector moves its elements, and windows are not removed from it.
        openWindows_.push_back({event, windows_.size()});
        windows_.push_back({event.fault, event.printer, event.path, QDateTime::currentDateTime(), QDateTime()});
    }

    void _closeWindow(const ChaosEvent &event)
    {
        for (auto open = openWindows_.begin(); open != openWindows_.end(); ++open) {
            if (sameEvent(open->first, event)) {
                // The real time rather than the planned end, as a reset window may have been held
                // open longer.
                windows_[open->second].to = QDateTime::currentDateTime();
                openWindows_.erase(open);
                return;
            }
        }
    }

    void _apply(const ChaosEvent &event)
    {
        _trace(QStringLiteral("fault on: ") + describe(event));
        _openWindow(event);
        switch (event.fault) {
        case ChaosFault::serverError: {
            Fault fault;
            fault.path = event.path;
            fault.status = event.status;
            fault.body = QStringLiteral(R"({"message":"Injected server error %1."})").arg(event.status).toUtf8();
            fault.remaining = event.times;
            server_->state().faults.add(fault);
            serverFaultSince_[event.path] = event.at;
            break;
        }
        case ChaosFault::slowAnswer: {
            Fault fault;
            fault.path = event.path;
            fault.delay = event.delay;
            fault.remaining = event.times;
            server_->state().faults.add(fault);
            serverFaultSince_[event.path] = event.at;
            break;
        }
        case ChaosFault::pushDrop:
            realtime_->dropAll();
            break;
        case ChaosFault::pushError:
            realtime_->sendError(4200, QStringLiteral("Injected by the chaos run."), true);
            break;
        case ChaosFault::pushSilent:
            realtime_->setSilent(true);
            break;
        case ChaosFault::refusedAuth:
            // The sockets go too, so the reconnection meets the refusal.
            realtime_->setRefuseAuthorisation(true);
            realtime_->dropAll();
            break;
        case ChaosFault::printerRefuse:
            printers_.at(event.printer)->setBehaviour(PrinterBehaviour::refuse);
            break;
        case ChaosFault::printerSilent:
            printers_.at(event.printer)->setBehaviour(PrinterBehaviour::silent);
            break;
        case ChaosFault::bridgeRestart:
            _restart();
            break;
        case ChaosFault::bridgeKill:
            killArmed_ = true;
            break;
        case ChaosFault::ackOutage: {
            // Every acknowledgement, however many, until the window is lifted; pulls go on being answered.
            Fault fault;
            fault.path = event.path;
            fault.status = event.status;
            fault.body = QByteArrayLiteral(R"({"message":"Injected outage of the acknowledgements."})");
            server_->state().faults.add(fault);
            serverFaultSince_[event.path] = event.at;
            break;
        }
        case ChaosFault::printerReset:
            ++resetWindowsOpen_[event.printer];
            printers_.at(event.printer)->setResetAfterBytes(options_.resetAfterBytes);
            break;
        }
    }

    void _lift(const ChaosEvent &event)
    {
        _trace(QStringLiteral("fault off: ") + describe(event));
        _closeWindow(event);
        switch (event.fault) {
        case ChaosFault::serverError:
        case ChaosFault::slowAnswer:
        case ChaosFault::ackOutage:
            // Unless a later fault has replaced it on the same path: a fault for no request removes any.
            if (serverFaultSince_[event.path] == event.at) {
                Fault none;
                none.path = event.path;
                none.remaining = 0;
                server_->state().faults.add(none);
            }
            break;
        case ChaosFault::pushSilent:
            realtime_->setSilent(false);
            break;
        case ChaosFault::refusedAuth:
            realtime_->setRefuseAuthorisation(false);
            break;
        case ChaosFault::printerRefuse:
        case ChaosFault::printerSilent:
            printers_.at(event.printer)->setBehaviour(PrinterBehaviour::accept);
            break;
        case ChaosFault::printerReset:
            // Windows of one printer may overlap once one is held open for its reset.
            if (--resetWindowsOpen_[event.printer] == 0)
                printers_.at(event.printer)->setResetAfterBytes(std::nullopt);
            break;
        default:
            break;
        }
    }

    void _restart()
    {
        if (!runtime_) {
            // As a reload: the running process stops its bridge and starts it again.
            if (bridge_ && bridge_->state() == QProcess::Running)
                ::kill(pid_t(bridge_->processId()), SIGHUP);
            return;
        }
        // A restart event during a restart is dropped; two overlapping stop and start sequences
        // would get in each other's way.
        if (restarting_)
            return;
        restarting_ = true;
        // The lambda object is gone when _restart returns, while the coroutine may still be
        // suspended. It therefore captures nothing and takes the run as a parameter, which is
        // copied into the coroutine's own frame.
        const auto sequence = [](ChaosRun *self) -> QCoro::Task<> {
            // Clears the flag even when the stop or the start throws; otherwise run() would wait
            // out its whole limit.
            const auto done = qScopeGuard([self] { self->restarting_ = false; });
            co_await self->runtime_->stop();
            self->_trace(QStringLiteral("bridge stopped"));
            co_await self->runtime_->start();
            self->_trace(QStringLiteral("bridge started: ") + self->runtime_->statusLabel());
        };
        // The label matters: a failure appears in the debug output as "[chaos] restart failed: "
        // and the error, which the pattern in _readDebugLines looks for.
        startUnawaited(sequence(this), QStringLiteral("[chaos] restart"));
    }

    void _clearFaults()
    {
        // Windows without an end get the current time, so that check sees no fault lasting beyond
        // this point.
        for (const auto &[event, index] : openWindows_)
            windows_[index].to = QDateTime::currentDateTime();
        openWindows_.clear();
        server_->state().faults.clear();
        realtime_->setSilent(false);
        realtime_->setRefuseAuthorisation(false);
        for (const auto &[id, printer] : printers_) {
            printer->setBehaviour(PrinterBehaviour::accept);
            printer->setResetAfterBytes(std::nullopt);
        }
    }

    // The engine's debug lines, traced as they come, and the errors among them that ended a piece of
    // background work ("<what> failed: <error>") instead of a status.
    void _readDebugLines()
    {
        // Group 1 is the label of the failed work and group 4 the error text: "[chaos] drain
        // failed: timed out" is counted under "[chaos] drain: timed out". The text is cut to 120
        // characters, so long messages that differ only later are counted together.
        static const QRegularExpression unawaitedFailure(
            QStringLiteral("^(\\[(bridge|chaos)\\] [a-z-]+|ReverbPush (reconnect|subscribe|close)) failed: (.*)$"));
        if (!debug_)
            return;
        const QStringList &lines = runtime_ ? debug_->lines() : childDebugLines_;
        // The position is kept between calls, so a line is traced and counted once however often
        // this is called. That relies on both lists growing at the end only.
        for (; debugSeen_ < lines.size(); ++debugSeen_) {
            const QString &line = lines[debugSeen_];
            _trace(QStringLiteral("debug: ") + line);
            if (const auto match = unawaitedFailure.match(line); match.hasMatch())
                ++unexpectedErrors_[match.captured(1) + QStringLiteral(": ") + match.captured(4).left(120)];
        }
    }

    // The runtime's own view of its live connection: whether all channels are confirmed.
    void _watchPush()
    {
        // Reading the debug lines first puts them in the trace ahead of the change they led to.
        _readDebugLines();
        // A child's connection cannot be asked for, so in that mode pushUp_ stays false and no
        // time of return is recorded.
        if (!runtime_)
            return;
        if (runtime_->isPushConnected() == pushUp_)
            return;
        pushUp_ = runtime_->isPushConnected();
        _trace(pushUp_ ? QStringLiteral("push up") : QStringLiteral("push down"));
        // Takes the first return after the faults were cleared; later drops and returns do not
        // change it.
        if (pushUp_ && faultsCleared_.isValid() && !pushBackAfterFaults_)
            pushBackAfterFaults_ = Duration(faultsCleared_.elapsed());
    }

    void _drain()
    {
        _watchPush();
        if (!runtime_) {
            // A bridge process drains on push notices and its poll timer (30 s with push up): while jobs
            // wait, the server announces the oldest again at the run's drain interval, as its own drains.
            for (const QueuedJob &job : server_->state().jobs.jobs()) {
                // Stops after the first queued job: one notice per tick is enough to make the
                // bridge look at its queue.
                if (job.state == JobState::queued) {
                    ++driverDrains_;
                    Q_EMIT server_->state().jobQueued(job.id, job.printerId);
                    break;
                }
            }
            return;
        }
        // A drain is asked for on every tick, but counted only when none was running, so the
        // figure is of drains the run itself began.
        if (!runtime_->isDraining())
            ++driverDrains_;
        startUnawaited(runtime_->drainQueue().wait(), QStringLiteral("[chaos] drain"));
    }

    // Nothing waits for the bridge any more: every job printed, failed, or ran out of its lease. Looked
    // at every 100 ms: the queue copies every job to answer.
    bool _settled()
    {
        // False here means "not looked at yet". The end of settling can therefore be noticed up to
        // about 100 ms late, which settleTime includes.
        if (settleCheck_.isValid() && settleCheck_.elapsed() < 100)
            return false;
        settleCheck_.start();
        for (const QueuedJob &job : server_->state().jobs.jobs()) {
            // These two states still need something to happen; all others count as an outcome, a
            // failed job as much as a printed one.
            if (job.state == JobState::queued || job.state == JobState::claimed)
                return false;
        }
        return true;
    }

    // Whether the ticket of a server job has reached its printer whole.
    bool _deliveredInFull(int jobId) const
    {
        const auto ticket = tickets_.find(jobId);
        if (ticket == tickets_.end())
            return false;
        const auto printer = printers_.find(ticket->second.printer);
        if (printer == printers_.end())
            return false;
        for (const ReceivedConnection &connection : printer->second->connections()) {
            // Compares the complete bytes, so a job cut short does not count. The connection need
            // not be finished: what matters is that the whole ticket has arrived.
            if (connection.bytes == ticket->second.bytes)
                return true;
        }
        return false;
    }

    // True when no connection to a printer is still open, and also when there were none.
    bool _printersQuiet() const
    {
        for (const auto &[id, printer] : printers_) {
            for (const ReceivedConnection &connection : printer->connections()) {
                if (!connection.finished)
                    return false;
            }
        }
        return true;
    }

    std::vector<ChaosDelivery> _deliveries() const
    {
        std::vector<ChaosDelivery> deliveries;
        for (const auto &[id, printer] : printers_) {
            for (const ReceivedConnection &connection : printer->connections()) {
                // A status request before a job is a question to the printer, not a ticket.
                if (connection.bytes.isEmpty() || connection.isStatusQuery())
                    continue;
                deliveries.push_back(
                    {id, connection.localAddress, connection.bytes, connection.finished, connection.resetByPrinter});
            }
        }
        return deliveries;
    }

    // What the run knew of the jobs before the server was restored.
    struct Era {
        std::vector<QueuedJob> jobs;
        std::map<int, ChaosTicket> tickets;
        std::map<int, std::vector<QDateTime>> acknowledgements;
        ChaosBridgeLog bridgeLog;
    };

    ChaosOptions options_;
    ChaosPlan plan_;
    std::optional<Era> beforeRestore_;
    QElapsedTimer lastAcknowledgement_;
    QTemporaryDir configDir_;
    std::unique_ptr<DevServer> server_;
    std::unique_ptr<RealtimeService> realtime_;
    std::map<int, std::unique_ptr<PrinterEmulator>> printers_;
    std::unique_ptr<BridgeRuntime> runtime_;
    std::map<int, ChaosTicket> tickets_;
    ChaosBridgeLog bridgeLog_;
    std::map<int, int> resetWindowsOpen_;
    std::vector<ChaosWindow> windows_;
    std::map<int, std::vector<QDateTime>> acknowledgements_;
    std::vector<std::pair<ChaosEvent, size_t>> openWindows_;
    bool restarting_ = false;
    // The bridge as a child process.
    std::unique_ptr<QProcess> bridge_;
    QString childStatus_;
    QStringList childDebugLines_;
    QByteArray childErrors_;
    bool killArmed_ = false;
    bool stopping_ = false;
    int killsDone_ = 0;
    std::vector<QDateTime> kills_;
    // The planned offset of the latest server fault on each path, by which _lift knows whether the
    // fault is still its own.
    std::map<QString, Duration> serverFaultSince_;
    QElapsedTimer clock_;
    QElapsedTimer settleCheck_;
    QElapsedTimer faultsCleared_;
    QDateTime startedAt_;
    // Borrowed from a local of run() and null outside it.
    const DebugCapture *debug_ = nullptr;
    // How many debug lines have been read so far.
    qsizetype debugSeen_ = 0;
    std::map<QString, int> unexpectedErrors_;
    bool pushUp_ = false;
    // Empty as long as the live connection has not been seen up since the faults were cleared.
    std::optional<Duration> pushBackAfterFaults_;
    int driverDrains_ = 0;
    int pushNotices_ = 0;
    int pushConnects_ = 0;
};

} // namespace

// The run is a local object, so its destructor stops the bridge and closes server and printers
// even when run() throws. Exceptions mean the run could not be carried out; broken promises come
// back in the report.
ChaosReport runChaos(const ChaosOptions &options)
{
    ChaosRun run(options);
    return run.run();
}
