#pragma once

#include "bridge/core/completion.h"
#include "bridge/outbox/outcome_outbox_state.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLockFile;

// The outcomes owed to the server, kept on disk until the server has answered for them, as a mail queue
// keeps outgoing mail until the next hop has taken it. Alongside them, the jobs this device printed (or
// may have printed when it stopped mid-ticket) in the last day, so a job handed out again after its claim
// ran out is never printed a second time.
//
// The files live in the bridge's state folder, readable by their owner only, and hold no credential: the
// pairing they belong to is kept as the server address and a one-way fingerprint of the credential. Each
// change is one record appended to a journal; a snapshot of the whole state replaces the journal now and
// then, away from printing. Only the marks that guard an effect wait for the disk (see the .cpp). Only one
// process holds the files' lock; without it the outbox keeps its outcomes in memory and says so.
class OutcomeOutbox : public QObject {
    Q_OBJECT
public:
    using DrainId = qint64;

    static constexpr int maxOutcomes = 20000;
    // A busy site's day of jobs; past it the oldest are forgotten early (logged at most once an hour).
    static constexpr int maxPrintedJobs = 100000;
    static constexpr std::chrono::hours printedKeptFor{24};
    // The journal is folded into a new snapshot at the next quiet moment once it has grown this far.
    static constexpr qint64 compactAfterBytes = 256 * 1024;
    static QString crashError();

    // An empty folder keeps everything in memory. `clock` dates the printed jobs (the system clock by
    // default); `monotonicMs` measures how long they have been kept (by default the clock given, or a
    // steady clock with the system clock).
    explicit OutcomeOutbox(QString folder, std::function<QDateTime()> clock = {},
                           std::function<qint64()> monotonicMs = {});
    ~OutcomeOutbox() override;

    // The folder of this user's settings folder's outbox: $XDG_STATE_HOME/quillbeam (or
    // ~/.local/state/quillbeam), or, for a bridge on other settings, a folder of their own below it.
    static QString defaultFolder();
    // The one outbox of `folder` in this process: runtimes that replace each other share it.
    static std::shared_ptr<OutcomeOutbox> forFolder(const QString &folder);
    // How many outcomes wait in the outbox of `folder`, read without taking its lock: nothing is cut,
    // moved or written.
    static int waitingIn(const QString &folder);

    // Takes the lock and reads the files. While another process holds the lock, each call tries again;
    // once held, later calls do nothing. A damaged or unreadable file is moved aside and what could be
    // read is kept.
    void open();
    // Every change reaches the disk: the lock is held and the last write and flush worked.
    bool isDurable() const { return locked_ && !problem_; }
    // Why outcomes are not being saved, as the health row and `status` say it; nothing when they are
    // (or when the outbox was made to live in memory).
    std::optional<QString> notSavedReason() const;

    // Makes the outbox belong to the device paired with `serverUrl` and `token`. What an earlier pairing
    // still owes is dropped (each job named in the log): it must never travel with another device's
    // credential; send it first. The printed jobs stay while the server stays the same.
    void adopt(const QString &serverUrl, const QString &token);
    // The business the pairing prints for: the printed jobs of another business are forgotten.
    void setBusiness(const QString &business);
    // Whether `serverUrl` and `token` are the pairing the outbox belongs to.
    bool belongsTo(const QString &serverUrl, const QString &token) const;
    // Whether what the outbox owes may go with `token`: the credential of the pairing it belongs to.
    bool mayBeSentWith(const QString &token) const;

    // A pairing that ends while tickets its drains started still go out (unpaired or paired again while the
    // bridge runs): from `holdEnding` until `releaseEnding`, what it owes is kept aside when the outbox
    // changes hands, and the outcomes of those tickets join it, to go with that pairing's own credential
    // only (`owedWith`), never with the next pairing's. Kept in memory: the files hold one pairing's
    // outcomes. Should the process end first, the tickets' "printing" marks are what the next start answers
    // for, as after any stop mid-ticket; the printed jobs are on the disk either way.
    void holdEnding(const QString &token);
    // Drops what the pairing of `token` still owes, kept aside or (while the outbox is still its own) owed
    // (each job named in the log with `why`), and lets the pairing go; gives how many were dropped.
    int releaseEnding(const QString &token, const QString &why);
    // What may go with `token`: the outbox's outcomes while it belongs to that credential's pairing, and what
    // an ending pairing of that credential keeps aside.
    QList<OwedOutcome> owedWith(const QString &token) const;
    // A ticket of another drain (a runtime this one replaced, of an earlier pairing) is going out with this
    // job's id: it must not go out twice.
    bool printingInAnotherDrain(qint64 jobId, DrainId drain) const;

    // A drain's own claims and marks: another drain (a runtime replacing this one) never touches them, and
    // the outcome of a job a drain of an earlier pairing started is not owed with the current one.
    DrainId beginDrain();
    // A pull's jobs, claimed for this device and not started yet: should the bridge stop before it gets to
    // them, the next start hands them back instead of leaving them to run out their claim.
    void markClaimed(const QList<qint64> &jobIds, DrainId drain = 0);
    // The drain is over: what it did not start stays with the server's claim.
    void releaseClaimed(DrainId drain = 0);
    // The job's first byte is about to go out. The mark is written at once and flushed in the background;
    // the result says whether it reached the disk, and no byte may go out before it has. True at once
    // for an outbox kept in memory.
    // `digest` is that of the job's printer bytes (jobDigest), kept should the bridge stop mid-ticket.
    std::shared_ptr<CompletionState<bool>> markPrinting(qint64 jobId, DrainId drain = 0, QByteArray digest = {},
                                                        std::optional<qint64> printer = std::nullopt);
    // The job's outcome, owed to the server from now on; on disk when this returns true, or, with flushes
    // off the caller's thread, written and on its way there: whenSaved says when its flush has ended, and
    // it is not sent before. False when it is kept in memory only (the write or flush failed, or another
    // bridge holds the files: the health row says so) or was dropped as an earlier pairing's. A success
    // also joins the printed jobs, known by their id and the digest of their bytes.
    bool record(qint64 jobId, bool success, std::optional<QString> error, bool unreachable, QString logLine,
                QByteArray digest = {}, std::optional<qint64> printer = std::nullopt);
    // Records the outcome kept for a job already printed (or possibly printed), unless one is still owed.
    // False when no outcome is kept for the job, or the one kept is of other bytes: it may be printed.
    bool recordAgain(qint64 jobId, const QByteArray &digest = {});
    // The digest a printed job is known by, taken over the bytes that go to its printer.
    static QByteArray jobDigest(const QByteArray &printerBytes);

    // The flush an owed outcome waits for, while it is under way; nothing once it has ended (or when none
    // was needed). Its result says whether the outcome reached the disk: either way it may be sent then (a
    // failed flush is told by the health row, and the outcome is kept in memory and still sent).
    std::shared_ptr<CompletionState<bool>> whenSaved(qint64 sequence) const;

    std::optional<OwedOutcome> front() const;
    QList<OwedOutcome> owed() const { return state_.outcomes; }
    void remove(qint64 sequence);
    // The server took `sent`: its entry goes, found by its number or, renumbered meanwhile, by what it says.
    void settle(const OwedOutcome &sent);
    bool owes(qint64 sequence) const;
    void markLate(qint64 sequence);
    int waiting() const { return static_cast<int>(state_.outcomes.size()); }
    // What waits, read from the file when this process does not hold it (`check`, another bridge running).
    int waitingNow() const { return locked_ || folder_.isEmpty() ? waiting() : waitingIn(folder_); }
    // The last outcome dropped because too many were waiting, for `status`.
    std::optional<qint64> lastDroppedJob() const { return lastDropped_; }

    // Drops what is owed (each job named in the log with `why`); gives how many outcomes were dropped.
    // The printed jobs stay: a ticket on paper is never printed again because a pairing changed.
    int dropOwed(const QString &why);
    // Drops every outcome and printed job; gives how many outcomes were dropped.
    int dropAll();

    // Runs one flush of the journal: `fd` is a descriptor of its own for it, and `done` is called on the
    // outbox's thread with 0 or the error once the flush has ended.
    using Flusher = std::function<void(int fd, std::function<void(int error)> done)>;
    // Whether flushes run on a worker thread (the outboxes of forFolder), or at once on the caller's thread
    // (the default: deterministic for tests). Off the thread, the "printing" mark's flush overlaps the
    // printer connection and outcomes are flushed in groups: whatever was written while one flush ran shares
    // the next one, and the event loop never waits for the disk.
    void setFlushOffThread(bool offThread);
    // Flushes off the caller's thread through `flusher` (a test's, to decide when and how each one ends).
    void setFlusher(Flusher flusher) { flusher_ = std::move(flusher); }
    // How many printed jobs a day may hold (`maxPrintedJobs` unless a test sets a smaller bound).
    void setPrintedBound(int bound) { printedBound_ = bound; }

    // Folds the journal into a new snapshot when it has grown past its bound; call between jobs. While
    // `othersBusy` (another lane mid-ticket) only once it has grown to four times the bound.
    void compactIfDue(bool othersBusy = false);

Q_SIGNALS:
    // An activity-log line about the outbox itself (a damaged file, outcomes dropped).
    void logLine(const QString &line);

private:
    QString path(const QString &name) const;
    bool load();
    void mergeMemory(const OutboxState &memory);
    bool compact();
    bool append(const nlohmann::ordered_json &record);
    bool flush();
    // Everything written so far reaches the disk: at once on the caller's thread, or joining the group
    // flush that starts next.
    std::shared_ptr<CompletionState<bool>> flushWritten(std::optional<qint64> outcome = std::nullopt);
    void startGroupFlush();
    void groupFlushEnded(qint64 journal, qint64 upTo, int error);
    // Ends the flushes waited for up to record `upTo` (all of them without it) with `saved`.
    void settleFlushes(bool saved, std::optional<qint64> upTo = std::nullopt);
    void fail(const QString &what, const QString &error);
    void closeJournal();
    QDateTime stamp();
    void prune();
    void bound();
    qint64 nextSequence() { return ++state_.lastSequence; }

    QString folder_;
    std::function<QDateTime()> clock_;
    std::function<qint64()> monotonicMs_;
    std::unique_ptr<QLockFile> lock_;
    bool locked_ = false;
    std::optional<QString> problem_;
    bool lockBusyLogged_ = false;
    OutboxState state_;
    DrainId lastDrain_ = 0;
    int journalFd_ = -1;
    qint64 journalBytes_ = 0;
    qint64 generation_ = 0;
    // The last printed job's stamp, on both clocks: a wall clock that runs ahead of the steady one jumped.
    std::optional<std::pair<QDateTime, qint64>> lastStamp_;
    std::optional<qint64> lastDropped_;
    // What each ending pairing (by owner) still owes, kept aside once the outbox changed hands.
    std::map<QString, QList<OwedOutcome>> ending_;
    std::map<QString, QList<OwedOutcome>>::iterator endingOf(const QString &token);
    // Each drain's owner, while a drain is running or a ticket it started is still going out.
    std::map<DrainId, QString> drainOwners_;
    QSet<DrainId> drainEnded_;
    void forgetDrainIfDone(DrainId drain);
    // The warning about printed jobs forgotten early: when it was last logged, and how many since.
    std::optional<qint64> forgetWarnedAt_;
    int printedBound_ = maxPrintedJobs;
    qint64 forgottenEarly_ = 0;
    // The group flush: records written so far, the journal they went to (each one opened is numbered), the
    // flushes waited for (up to which record, for which outcome) and whether one is under way.
    struct WaitedFlush {
        qint64 upTo = 0;
        std::optional<qint64> outcome;
        std::shared_ptr<CompletionState<bool>> saved;
    };
    Flusher flusher_;
    qint64 written_ = 0;
    qint64 journalNumber_ = 0;
    std::vector<WaitedFlush> waitedFlushes_;
    bool groupFlushRunning_ = false;
};
