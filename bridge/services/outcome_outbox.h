#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLockFile;

// One job outcome the server has not taken yet.
struct OwedOutcome {
    qint64 sequence = 0; // order of recording; identifies the entry
    qint64 jobId = 0;
    bool success = false;
    std::optional<QString> error;
    bool unreachable = false;
    // The activity-log line for the server taking it at the first try.
    QString logLine;
    // A try already went unanswered, or the outcome outlived a restart of the bridge.
    bool late = false;
};

// The outcomes owed to the server, kept on disk until the server has answered for them, as a mail queue
// keeps outgoing mail until the next hop has taken it. Alongside them, the jobs this device printed (or
// may have printed when it stopped mid-ticket) in the last day, so a job handed out again after its claim
// ran out is never printed a second time.
//
// The file lives in the bridge's state folder, readable by its owner only, and holds no credential: the
// pairing it belongs to is kept as the server address and a one-way fingerprint of the credential. Every
// change replaces the file atomically and reaches the disk before the change is acted on. Only one
// process holds the file's lock; without it the outbox keeps its outcomes in memory.
class OutcomeOutbox : public QObject {
    Q_OBJECT
public:
    static constexpr int maxOutcomes = 500;
    static constexpr int maxPrintedJobs = 5000;
    static constexpr std::chrono::hours printedKeptFor{24};
    static QString crashError();

    // An empty folder keeps everything in memory. `clock` dates the printed jobs (the system clock by default).
    explicit OutcomeOutbox(QString folder, std::function<QDateTime()> clock = {});
    ~OutcomeOutbox() override;

    // $XDG_STATE_HOME/quillbeam, or ~/.local/state/quillbeam.
    static QString defaultFolder();
    // The one outbox of `folder` in this process: runtimes that replace each other share it.
    static std::shared_ptr<OutcomeOutbox> forFolder(const QString &folder);
    // How many outcomes wait in the outbox of `folder`, read without taking its lock.
    static int waitingIn(const QString &folder);

    // Takes the lock and reads the file, once; later calls do nothing. A damaged file is moved aside and
    // what could be read is kept.
    void open();
    bool isDurable() const { return locked_; }

    // Makes the outbox belong to the device paired with `serverUrl` and `token`. What an earlier pairing
    // left is dropped: it must never travel with another device's credential or to another server.
    void adopt(const QString &serverUrl, const QString &token);

    // A pull's jobs, claimed for this device and not started yet: should the bridge stop before it gets to
    // them, the next start hands them back instead of leaving them to run out their claim.
    void markClaimed(const QList<qint64> &jobIds);
    // The drain is over: what it did not start stays with the server's claim.
    void releaseClaimed();
    // The job's first byte is about to go out.
    void markPrinting(qint64 jobId);
    // The job's outcome, owed to the server from now on. A success also joins the printed jobs.
    void record(qint64 jobId, bool success, std::optional<QString> error, bool unreachable, QString logLine);
    // Records the outcome kept for a job already printed (or possibly printed), unless one is still owed.
    // False when no outcome is kept for the job: it may be printed.
    bool recordAgain(qint64 jobId);

    std::optional<OwedOutcome> front() const;
    void remove(qint64 sequence);
    void markLate(qint64 sequence);
    int waiting() const { return static_cast<int>(outcomes_.size()); }
    // What waits, read from the file when this process does not hold it (`check`, another bridge running).
    int waitingNow() const { return locked_ || folder_.isEmpty() ? waiting() : waitingIn(folder_); }

    // Drops every outcome and printed job; gives how many outcomes were dropped.
    int dropAll();

Q_SIGNALS:
    // An activity-log line about the outbox itself (a damaged file, outcomes dropped).
    void logLine(const QString &line);

private:
    struct Printed {
        qint64 jobId = 0;
        QDateTime at;
        bool success = true;
        std::optional<QString> error;
    };

    QString filePath() const;
    void load();
    void save();
    void prune();
    void bound();
    qint64 nextSequence();

    QString folder_;
    std::function<QDateTime()> clock_;
    std::unique_ptr<QLockFile> lock_;
    bool opened_ = false;
    bool locked_ = false;
    bool writeFailed_ = false;
    QString owner_;
    QList<qint64> claimed_;
    QList<qint64> printing_;
    QList<OwedOutcome> outcomes_;
    QList<Printed> printed_;
    qint64 lastSequence_ = 0;
};
