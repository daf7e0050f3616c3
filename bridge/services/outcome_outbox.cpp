/*
 * Keeps the print outcomes still owed to the server in memory and mirrors them to a JSON-lines
 * file that is rewritten whole on each saved change. A job normally moves from `markClaimed`
 * through `markPrinting` to `record`; its outcome then waits at the queue until `front` hands it
 * out and `remove` drops it. `open` takes the folder's lock and turns jobs a stopped bridge left
 * behind into failures. Until the lock is held nothing is written, so `open` belongs before the
 * other calls. `adopt` ties the contents to one pairing and empties them when the pairing changes.
 */
#include "outcome_outbox.h"

#include "bridge/core/debug_output.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

#include <map>

namespace {

const QString fileName = QStringLiteral("outbox.jsonl");
const QString lockName = QStringLiteral("outbox.lock");

// Joins the server address and the first 32 hex digits of the digest. The result is stored and
// compared by `adopt`, so changing the prefix or the length would make a stored owner look like
// another pairing and drop its outcomes.
QString ownerOf(const QString &serverUrl, const QString &token)
{
    // One-way: enough to tell one pairing from another, useless as a credential.
    const QByteArray digest =
        QCryptographicHash::hash(("quillbeam-outbox\n" + token).toUtf8(), QCryptographicHash::Sha256);
    return serverUrl + QLatin1Char(' ') + QString::fromLatin1(digest.toHex().left(32));
}

std::string text(const QString &value)
{
    return value.toStdString();
}

// Throws a JSON exception when the value is not a string; `load` relies on that to count the line
// as unreadable.
QString qtext(const nlohmann::json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

// A missing key and an explicit null both mean no text, while a value of another type still
// throws.
std::optional<QString> optionalText(const nlohmann::json &line, const char *key)
{
    if (!line.contains(key) || line[key].is_null())
        return std::nullopt;
    return qtext(line[key]);
}

// The folder exists and only its owner can enter it.
bool prepareFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    // Applied to a folder that already existed too, so looser permissions are tightened at each
    // start.
    return QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The rename that replaced the file reaches the disk with the folder's own entry.
void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC);
    // Best effort: the new file is already in place, and only the durability of its rename is at
    // stake.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// This text is also a marker: `record` and `recordAgain` compare errors with it to recognise a
// ticket that may be on paper. If the wording changes, entries stored with the old text no longer
// match.
QString OutcomeOutbox::crashError()
{
    return QStringLiteral("The bridge stopped while sending this ticket; it may have printed.");
}

OutcomeOutbox::OutcomeOutbox(QString folder, std::function<QDateTime()> clock)
    : folder_(std::move(folder)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTimeUtc(); };
}

OutcomeOutbox::~OutcomeOutbox() = default;

QString OutcomeOutbox::defaultFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative path would depend on the working directory, so it is ignored like an empty one.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/quillbeam");
}

std::shared_ptr<OutcomeOutbox> OutcomeOutbox::forFolder(const QString &folder)
{
    // Weak pointers let an outbox go with its last user, while callers that overlap share one
    // object instead of competing for the same lock file.
    static std::map<QString, std::weak_ptr<OutcomeOutbox>> shared;
    if (auto existing = shared[folder].lock())
        return existing;
    auto outbox = std::make_shared<OutcomeOutbox>(folder);
    shared[folder] = outbox;
    return outbox;
}

// Reads the last saved file without taking the lock, so it also works while a bridge holds the
// outbox.
int OutcomeOutbox::waitingIn(const QString &folder)
{
    QFile file(QDir(folder).filePath(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // With exceptions turned off, a malformed line gives a discarded value, which is not an
        // object and is skipped.
        const nlohmann::json parsed = nlohmann::json::parse(line.constData(), nullptr, false);
        if (!parsed.is_object() || !parsed.contains("kind") || !parsed["kind"].is_string())
            continue;
        const std::string kind = parsed["kind"].get<std::string>();
        // Claimed and printing jobs count because `load` would turn them into outcomes. A file
        // with one owner, one printed, two outcome and one claimed line gives 3.
        if (kind == "outcome" || kind == "printing" || kind == "claimed")
            ++count;
    }
    return count;
}

QString OutcomeOutbox::filePath() const
{
    return QDir(folder_).filePath(fileName);
}

void OutcomeOutbox::open()
{
    if (opened_)
        return;
    // Set before anything can fail, so a failed attempt is not repeated and the outbox stays in
    // memory.
    opened_ = true;
    if (folder_.isEmpty())
        return;
    if (!prepareFolder(folder_)) {
        Q_EMIT logLine(
            QStringLiteral("Could not create the state folder %1: outcomes are kept in memory only.").arg(folder_));
        return;
    }
    lock_ = std::make_unique<QLockFile>(QDir(folder_).filePath(lockName));
    // Zero turns off expiry by age. By default Qt may take a lock older than 30 seconds for stale,
    // and a bridge holds this one for as long as it runs.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        Q_EMIT logLine(QStringLiteral("Another bridge holds the outcome outbox: outcomes are kept in memory only."));
        lock_.reset();
        return;
    }
    // Must come before `load`, whose calls to `save` would otherwise write nothing.
    locked_ = true;
    load();
}

void OutcomeOutbox::load()
{
    QFile file(filePath());
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        Q_EMIT logLine(QStringLiteral("Could not read the outcome outbox: %1").arg(file.errorString()));
        return;
    }
    int unreadable = 0;
    // Unfinished jobs are collected first and recorded after the loop. `record` saves, which would
    // replace the file before a damaged one is set aside, and it needs the highest stored sequence
    // to number new outcomes.
    QList<qint64> crashed;
    QList<qint64> unstarted;
    while (!file.atEnd()) {
        const QByteArray raw = file.readLine();
        if (raw.trimmed().isEmpty())
            continue;
        try {
            // Parse errors, missing keys and wrong types all end in the catch below, so one bad
            // line costs only itself. Entries are appended after their last field is read, so none
            // is kept half-filled.
            const nlohmann::json line = nlohmann::json::parse(raw.constData());
            const std::string kind = line.at("kind").get<std::string>();
            if (kind == "owner") {
                owner_ = qtext(line.at("owner"));
            } else if (kind == "printing") {
                crashed.append(line.at("job").get<qint64>());
            } else if (kind == "claimed") {
                unstarted.append(line.at("job").get<qint64>());
            } else if (kind == "outcome") {
                OwedOutcome outcome;
                outcome.sequence = line.at("seq").get<qint64>();
                outcome.jobId = line.at("job").get<qint64>();
                outcome.success = line.at("success").get<bool>();
                outcome.error = optionalText(line, "error");
                outcome.unreachable = line.value("unreachable", false);
                outcome.logLine = qtext(line.at("log"));
                // It outlived the bridge that recorded it.
                outcome.late = true;
                // New numbers must lie above the stored ones, since `remove` finds outcomes by
                // sequence: after reading 4 and 9, the next is 10.
                lastSequence_ = std::max(lastSequence_, outcome.sequence);
                outcomes_.append(outcome);
            } else if (kind == "printed") {
                Printed printed;
                printed.jobId = line.at("job").get<qint64>();
                printed.at = QDateTime::fromMSecsSinceEpoch(line.at("at").get<qint64>(), Qt::UTC);
                printed.success = line.at("success").get<bool>();
                printed.error = optionalText(line, "error");
                printed_.append(printed);
            } else {
                // An unknown kind counts as unreadable so that the original file is set aside; the
                // save below would lose the line.
                ++unreadable;
            }
        } catch (const nlohmann::json::exception &) {
            ++unreadable;
        }
    }
    file.close();

    if (unreadable > 0) {
        const QString aside =
            filePath() + QStringLiteral(".damaged-") + clock_().toUTC().toString(QStringLiteral("yyyyMMddHHmmss"));
        // Qt's rename does not overwrite an existing file, so an earlier one of the same name has
        // to go first.
        QFile::remove(aside);
        QFile::rename(filePath(), aside);
        Q_EMIT logLine(QStringLiteral("The outcome outbox was damaged (%1 unreadable lines); it was moved to %2 and "
                                      "%3 outcomes could be read.")
                           .arg(unreadable)
                           .arg(aside)
                           .arg(outcomes_.size() + crashed.size() + unstarted.size()));
    }

    // A ticket that was going out when the bridge stopped may be on paper: the server hears it failed, and
    // it is never printed again by itself.
    for (const qint64 jobId : crashed) {
        record(jobId, false, crashError(), false, QStringLiteral("Job %1 failed: ").arg(jobId) + crashError());
        // `record` appends at the end and trims from the front, so the last outcome is the one
        // just added.
        outcomes_.last().late = true;
    }
    // Claimed, never started: handed back, so the server offers them again at once.
    for (const qint64 jobId : unstarted) {
        // A job listed both ways may be on paper, so the crash entry wins over handing it back.
        if (crashed.contains(jobId))
            continue;
        // This error is not the crash text, so `record` does not remember the job as printed and
        // it can be printed when offered again.
        record(jobId, false, QStringLiteral("This device stopped before printing the job."), true,
               QStringLiteral("Job %1: handed back, the bridge stopped before printing it.").arg(jobId));
        outcomes_.last().late = true;
    }
    // Needed even when nothing was recorded above: printed entries may have expired while the
    // bridge was down.
    prune();
    bound();
    save();
}

void OutcomeOutbox::save()
{
    if (!locked_)
        return;
    QByteArray data;
    const auto append = [&data](const nlohmann::ordered_json &line) {
        // The dump escapes line breaks inside strings, which keeps each record on one line for the
        // readers.
        data += QByteArray::fromStdString(line.dump());
        data += '\n';
    };
    if (!owner_.isEmpty())
        append({{"kind", "owner"}, {"owner", text(owner_)}});
    for (const Printed &printed : printed_) {
        nlohmann::ordered_json line{{"kind", "printed"},
                                    {"job", printed.jobId},
                                    {"at", printed.at.toMSecsSinceEpoch()},
                                    {"success", printed.success}};
        if (printed.error)
            line["error"] = text(*printed.error);
        append(line);
    }
    for (const OwedOutcome &outcome : outcomes_) {
        nlohmann::ordered_json line{{"kind", "outcome"},
                                    {"seq", outcome.sequence},
                                    {"job", outcome.jobId},
                                    {"success", outcome.success},
                                    {"unreachable", outcome.unreachable},
                                    {"log", text(outcome.logLine)}};
        if (outcome.error)
            line["error"] = text(*outcome.error);
        append(line);
    }
    for (const qint64 jobId : claimed_)
        append({{"kind", "claimed"}, {"job", jobId}});
    for (const qint64 jobId : printing_)
        append({{"kind", "printing"}, {"job", jobId}});

    QSaveFile file(filePath());
    // Each step runs only if the one before succeeded. Without a commit the temporary file is
    // discarded and the previous outbox stays as it was.
    bool written = file.open(QIODevice::WriteOnly);
    written = written && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    written = written && file.write(data) == data.size();
    // commit() flushes the new file to the disk before it replaces the old one.
    written = written && file.commit();
    if (written) {
        syncFolder(folder_);
        writeFailed_ = false;
        return;
    }
    // The user hears of the first failure in a row only; a successful write resets the flag. The
    // debug line below is written each time.
    if (!writeFailed_) {
        writeFailed_ = true;
        Q_EMIT logLine(QStringLiteral("Could not write the outcome outbox: %1").arg(file.errorString()));
    }
    debugPrint(QStringLiteral("[outbox] write failed: ") + file.errorString());
}

void OutcomeOutbox::prune()
{
    const QDateTime oldest =
        clock_().addSecs(-std::chrono::duration_cast<std::chrono::seconds>(printedKeptFor).count());
    // An entry exactly at the age limit stays.
    printed_.removeIf([&oldest](const Printed &printed) { return printed.at < oldest; });
    // `record` moves a repeated job to the end, so the front holds the entry recorded longest ago.
    while (printed_.size() > maxPrintedJobs)
        printed_.removeFirst();
}

// Drops the oldest outcomes first. Their entries in `printed_` stay, so `recordAgain` can still
// keep such a job from being printed twice.
void OutcomeOutbox::bound()
{
    while (outcomes_.size() > maxOutcomes) {
        const OwedOutcome dropped = outcomes_.takeFirst();
        Q_EMIT logLine(
            QStringLiteral("Too many outcomes are waiting for the server: the outcome of job %1 was dropped.")
                .arg(dropped.jobId));
    }
}

qint64 OutcomeOutbox::nextSequence()
{
    return ++lastSequence_;
}

void OutcomeOutbox::adopt(const QString &serverUrl, const QString &token)
{
    const QString owner = ownerOf(serverUrl, token);
    if (owner == owner_)
        return;
    // Without an earlier owner, whatever is already waiting is kept and passes to this pairing.
    if (!owner_.isEmpty()) {
        // The printed jobs go as well, because job numbers of the earlier pairing say nothing
        // about the new one.
        const int dropped = dropAll();
        if (dropped > 0) {
            Q_EMIT logLine(
                QStringLiteral("%1 outcomes of an earlier pairing were dropped: they belong to a device that "
                               "no longer exists.")
                    .arg(dropped));
        }
    }
    owner_ = owner;
    save();
}

// Saved before printing starts, so that a restart can hand these jobs back. The whole batch costs
// one write.
void OutcomeOutbox::markClaimed(const QList<qint64> &jobIds)
{
    for (const qint64 jobId : jobIds) {
        if (!claimed_.contains(jobId))
            claimed_.append(jobId);
    }
    save();
}

// Forgets the claims without owing the server an outcome for them.
void OutcomeOutbox::releaseClaimed()
{
    if (claimed_.isEmpty())
        return;
    claimed_.clear();
    save();
}

// Has to run before any of the ticket goes out. If the bridge stopped midway with the job still
// marked as claimed, `load` would hand it back and it could be printed twice.
void OutcomeOutbox::markPrinting(qint64 jobId)
{
    claimed_.removeAll(jobId);
    if (!printing_.contains(jobId))
        printing_.append(jobId);
    save();
}

void OutcomeOutbox::record(qint64 jobId, bool success, std::optional<QString> error, bool unreachable, QString logLine)
{
    printing_.removeAll(jobId);
    claimed_.removeAll(jobId);
    OwedOutcome outcome;
    outcome.sequence = nextSequence();
    outcome.jobId = jobId;
    outcome.success = success;
    outcome.error = std::move(error);
    outcome.unreachable = unreachable;
    outcome.logLine = std::move(logLine);
    // Other failures are not remembered, so `recordAgain` returns false for them and the job may
    // be tried again.
    const bool mayHavePrinted = success || outcome.error == crashError();
    if (mayHavePrinted) {
        printed_.removeIf([jobId](const Printed &printed) { return printed.jobId == jobId; });
        printed_.append({jobId, clock_(), success, outcome.error});
    }
    outcomes_.append(std::move(outcome));
    prune();
    bound();
    // One write both ends the printing mark and adds the outcome, so a crash finds either the old
    // state or the new one.
    save();
}

// Returns true when the job has been or may have been printed and so must not be printed again;
// its known result is then owed to the server once more. False means that nothing here speaks
// against printing.
bool OutcomeOutbox::recordAgain(qint64 jobId)
{
    // Still owed as printed: however old, it is never printed again.
    const bool owedPrinted = std::any_of(outcomes_.begin(), outcomes_.end(), [jobId](const OwedOutcome &outcome) {
        return outcome.jobId == jobId && (outcome.success || outcome.error == crashError());
    });
    // An outcome is already queued, so a second one would only repeat it.
    if (owedPrinted)
        return true;
    const auto kept = std::find_if(printed_.begin(), printed_.end(),
                                   [jobId](const Printed &printed) { return printed.jobId == jobId; });
    if (kept == printed_.end())
        return false;
    OwedOutcome outcome;
    outcome.sequence = nextSequence();
    outcome.jobId = jobId;
    outcome.success = kept->success;
    outcome.error = kept->error;
    outcome.logLine = kept->success ? QStringLiteral("Printed job %1").arg(jobId)
                                    : QStringLiteral("Job %1 failed: ").arg(jobId) + kept->error.value_or(QString());
    outcome.late = true;
    outcomes_.append(std::move(outcome));
    bound();
    save();
    return true;
}

// Hands out a copy and leaves the outcome queued until `remove`, so a crash during sending repeats
// a report instead of losing it.
std::optional<OwedOutcome> OutcomeOutbox::front() const
{
    if (outcomes_.isEmpty())
        return std::nullopt;
    return outcomes_.first();
}

void OutcomeOutbox::remove(qint64 sequence)
{
    // Matched by sequence, not by position or job: `bound` may have shifted the queue since
    // `front`, and one job can have several outcomes. An unknown sequence changes nothing.
    const auto removed =
        outcomes_.removeIf([sequence](const OwedOutcome &outcome) { return outcome.sequence == sequence; });
    if (removed > 0)
        save();
}

void OutcomeOutbox::markLate(qint64 sequence)
{
    for (OwedOutcome &outcome : outcomes_) {
        if (outcome.sequence == sequence && !outcome.late) {
            // Kept in memory only: a restart makes every stored outcome late anyway.
            outcome.late = true;
        }
    }
}

int OutcomeOutbox::dropAll()
{
    // Counted before clearing. Printed entries are left out because they are not owed to the
    // server.
    const int dropped = static_cast<int>(outcomes_.size() + printing_.size() + claimed_.size());
    outcomes_.clear();
    printing_.clear();
    claimed_.clear();
    printed_.clear();
    save();
    return dropped;
}
