#pragma once

// A `quillbeam_bridge` of a benchmark's own: settings and credential in a temporary folder, a session bus
// address that leads nowhere (so the credential goes to the owner-only file, never to the user's
// keyring), and standard output read line by line with the moment each line arrived.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace bench {

// The bridge executable: $QUILLBEAM_BRIDGE when set, else the one built beside the benchmarks.
QString bridgeExecutable();

class BridgeProcess {
public:
    BridgeProcess();
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess &) = delete;
    BridgeProcess &operator=(const BridgeProcess &) = delete;

    // Pairs with the server using a one-time code; prints the bridge's output and returns false on failure.
    // The event loop keeps running meanwhile, so the server may live in this process.
    bool pair(const QUrl &server, const QString &code);

    // Starts `run --headless`. The clock of `waitForLine` starts just before the process is created.
    bool startHeadless();
    // Milliseconds from the start until the first line ending in `text` arrived, waiting up to `limit`.
    std::optional<double> waitForLine(const QString &text, std::chrono::milliseconds limit);
    bool sawLine(const QString &text) const;
    // Every line so far, for a report when something went wrong.
    QString output() const;
    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Asks the bridge to stop (SIGTERM) and waits for it; kills it when it has not ended within `limit`.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The bridge's debug output of the last run, which goes to a file beside its settings.
    QString debugLogPath() const;
    // The bridge's state folder ($XDG_STATE_HOME), where its outcome outbox lives.
    QString stateFolder() const;
    // Forgets the lines read so far, for a long run whose output would otherwise pile up here.
    void forgetLines() { lines_.clear(); }

private:
    void _readLines();

    QTemporaryDir home_;
    QProcess process_;
    QElapsedTimer clock_;
    QByteArray partial_;
    std::vector<std::pair<double, QString>> lines_;
};

} // namespace bench
