#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

// A job this device printed, or may have printed (it stopped mid-ticket), as the guard against printing a job
// twice remembers it: a fixed-size record, so a busy site's day of jobs costs a few MB, not tens.
struct PrintedJob {
    // Only these two outcomes are kept: a job that failed otherwise never reached the paper.
    enum class Outcome : quint8 { printed, mayHavePrinted };
    // The digest of the bytes that went to the printer: the 16 bytes jobDigest's 32 hex digits stand for.
    using Digest = std::array<quint8, 16>;

    qint64 jobId = 0;
    qint64 atMs = 0; // when it printed, on the wall clock, in ms since the epoch
    qint64 printer = 0;
    Digest digest{};
    Outcome outcome = Outcome::printed;
    bool hasDigest = false; // records of earlier versions have none: the id alone guards the job
    bool hasPrinter = false;

    // The digest for jobDigest's text form; one of another form (none is written) is hashed down to the same
    // size, so it still tells its own bytes from others. Nothing for an empty one.
    static std::optional<Digest> digestOf(const QByteArray &text);
    static QByteArray digestText(const Digest &digest);
    QByteArray digestText() const { return hasDigest ? digestText(digest) : QByteArray(); }
    void setDigest(const QByteArray &text);
    std::optional<qint64> printerId() const { return hasPrinter ? std::optional<qint64>(printer) : std::nullopt; }
    void setPrinter(std::optional<qint64> id)
    {
        hasPrinter = id.has_value();
        printer = id.value_or(0);
    }
    // Whether a job offered with `digest` is this one: the same bytes, or either digest unknown.
    bool isSameJob(const QByteArray &digest) const;
};

// The printed-job guard's jobs, oldest stamp first (the order they join in), found by id without a scan.
// A job recorded again under its id replaces the one kept and joins at the back.
class PrintedJobs {
public:
    void add(const PrintedJob &job);
    const PrintedJob *find(qint64 jobId) const;
    bool contains(qint64 jobId) const { return find(jobId) != nullptr; }
    qsizetype size() const { return live_; }
    bool isEmpty() const { return live_ == 0; }
    void clear();

    // The newest stamp of the jobs kept (or of one since recorded again with an older stamp); none when empty.
    std::optional<qint64> newestAtMs() const { return newestAtMs_; }
    // Moves every stamp by `byMs` (the wall clock jumped while the bridge ran).
    void shift(qint64 byMs);
    // Forgets jobs from the front while their stamp is older than `oldestMs`: one stamped out of order goes
    // once it reaches the front. Gives how many went.
    qsizetype forgetOlderThan(qint64 oldestMs);
    // Forgets the `count` oldest (the front); gives how many went.
    qsizetype forgetOldest(qsizetype count);

    // Calls `visit` with each job kept, oldest first.
    template<typename Visit>
    void forEach(Visit &&visit) const
    {
        for (std::size_t at = 0; at < jobs_.size(); ++at) {
            if (isLive(at))
                visit(jobs_[at]);
        }
    }

private:
    // Where the probe for `jobId` ends: the slot holding it (true), or the empty slot it stopped at.
    std::pair<std::size_t, bool> probe(qint64 jobId) const;
    std::size_t homeOf(qint64 jobId) const;
    const PrintedJob &jobIn(quint32 slot) const { return jobs_[std::size_t(base_ + slot - 1 - firstNumber_)]; }
    bool isLive(std::size_t at) const;
    void popFront();
    void eraseSlot(std::size_t hole);
    // Drops the replaced jobs, numbers the others afresh and builds an index of `capacity` slots.
    void rebuild(std::size_t capacity);

    // Jobs in the order they joined, replaced ones among them until they reach the front or a rebuild drops
    // them; the job at `jobs_[i]` has the number `firstNumber_ + i`.
    std::deque<PrintedJob> jobs_;
    qint64 firstNumber_ = 0;
    // The index: an open-addressed table (linear probing, at most three quarters full) from job id to job,
    // each slot holding `number - base_ + 1`, or 0 when empty. Four bytes a slot where a QHash takes about 26
    // a job: at a busy site's day of jobs that is most of what the guard costs.
    std::vector<quint32> slots_;
    qint64 base_ = 0;
    qsizetype live_ = 0;
    qsizetype replaced_ = 0;
    std::optional<qint64> newestAtMs_;
};
