#include "outcome_outbox.h"

#include "bridge/core/debug_output.h"
#include "bridge/outbox/outcome_journal.h"
#include "bridge/outbox/printed_jobs_record.h"
#include "bridge/settings/settings_claim.h"
#include "plugins/preferences/qsettings_preferences.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QPointer>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <map>

// Which marks wait for the disk, and why:
// - "printing" is flushed before the job's first byte: without it a crash mid-ticket would let the job
//   print again. The flush runs while the printer connection opens (markPrinting's result).
// - An outcome is flushed before it is first sent: once the server has heard it, the job may be gone
//   from the server, and a lost outcome of a printed job would let it print again when offered anew.
//   Off the event loop's thread the flush is a group one (outcomes recorded while a flush runs share the
//   next), and the outcome's delivery waits for it (whenSaved), so no lane's socket waits for the disk.
// - Claims, releases, removals, an outcome recorded again and the owner's business are only appended:
//   the next flush carries them. A lost claim leaves a job to the server's claim instead of handing it
//   back; a lost removal sends an outcome twice, which the server takes as the same answer; an outcome
//   recorded again is rebuilt from the printed job it came from.
// - A snapshot (owner, printed jobs, owed outcomes, claims, printing) is flushed, renamed into place and
//   its folder flushed before the journal it replaces is emptied; that happens between drains, when the
//   journal grows past its bound, when the owner changes and at load.

namespace {

const QString outboxLegacyName = QStringLiteral("outbox.jsonl");
const QString outboxSnapshotName = QStringLiteral("outbox.snapshot");
const QString outboxJournalName = QStringLiteral("outbox.journal");
const QString outboxLockName = QStringLiteral("outbox.lock");

using ordered_json = nlohmann::ordered_json;

QString ownerOf(const QString &serverUrl, const QString &token)
{
    // One-way: enough to tell one pairing from another, useless as a credential.
    const QByteArray digest =
        QCryptographicHash::hash(("quillbeam-outbox\n" + token).toUtf8(), QCryptographicHash::Sha256);
    return serverUrl + QLatin1Char(' ') + QString::fromLatin1(digest.toHex().left(32));
}

QString serverOf(const QString &owner)
{
    return owner.section(QLatin1Char(' '), 0, 0);
}

std::string stdText(const QString &value)
{
    return value.toStdString();
}

QString outboxSystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder exists and only its owner can enter it.
bool prepareOutboxFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    return QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A rename reaches the disk with the folder's own entry.
std::optional<QString> syncOutboxFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return outboxSystemError(errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        return outboxSystemError(error);
    return std::nullopt;
}

// Writes `data` to a new file beside `target`, flushes it, renames it over `target` and flushes the
// folder, checking each step: a file the disk did not take never replaces the one it did. (QSaveFile
// leaves the flush's result unchecked.)
std::optional<QString> replaceFile(const QString &target, const QByteArray &data, const QString &folder)
{
    const QByteArray staging = QFile::encodeName(target + QStringLiteral(".new"));
    ::unlink(staging.constData());
    const int fd = ::open(staging.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return outboxSystemError(errno);
    qsizetype offset = 0;
    int error = 0;
    while (offset < data.size() && !error) {
        const ssize_t written = ::write(fd, data.constData() + offset, size_t(data.size() - offset));
        if (written > 0)
            offset += written;
        else if (written < 0 && errno != EINTR)
            error = errno;
        else if (written == 0)
            error = ENOSPC;
    }
    if (!error && ::fdatasync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(staging.constData(), QFile::encodeName(target).constData()) != 0)
        error = errno;
    if (error) {
        ::unlink(staging.constData());
        return outboxSystemError(error);
    }
    return syncOutboxFolder(folder);
}

ordered_json outcomeRecord(const OwedOutcome &outcome)
{
    ordered_json record{{"kind", "outcome"},
                        {"seq", outcome.sequence},
                        {"job", outcome.jobId},
                        {"success", outcome.success},
                        {"unreachable", outcome.unreachable},
                        {"log", stdText(outcome.logLine)}};
    if (outcome.error)
        record["error"] = stdText(*outcome.error);
    if (!outcome.digest.isEmpty())
        record["digest"] = outcome.digest.toStdString();
    return record;
}

// One printed job as the journal records it (the snapshot packs them: PrintedJobsRecord).
ordered_json printedRecord(const PrintedJob &printed)
{
    const bool success = printed.outcome == PrintedJob::Outcome::printed;
    ordered_json record{{"kind", "printed"}, {"job", printed.jobId}, {"at", printed.atMs}, {"success", success}};
    if (!success)
        record["error"] = stdText(OutcomeOutbox::crashError());
    if (printed.hasDigest)
        record["digest"] = printed.digestText().toStdString();
    if (printed.hasPrinter)
        record["printer"] = printed.printer;
    return record;
}

PrintedJob printedJob(qint64 jobId, qint64 atMs, bool success, const QByteArray &digest, std::optional<qint64> printer)
{
    PrintedJob job;
    job.jobId = jobId;
    job.atMs = atMs;
    job.outcome = success ? PrintedJob::Outcome::printed : PrintedJob::Outcome::mayHavePrinted;
    job.setDigest(digest);
    job.setPrinter(printer);
    return job;
}

ordered_json markRecord(const char *kind, const OutboxState::Mark &mark)
{
    ordered_json record{{"kind", kind}, {"job", mark.jobId}, {"drain", mark.drain}};
    if (!mark.digest.isEmpty())
        record["digest"] = mark.digest.toStdString();
    if (mark.printer)
        record["printer"] = *mark.printer;
    return record;
}

QByteArray framedRecord(const ordered_json &record)
{
    return OutcomeJournal::frame(QByteArray::fromStdString(record.dump()));
}

// What the files of a folder hold, and what is wrong with them.
struct OutboxFiles {
    OutboxState state;
    qint64 generation = 0;
    bool legacy = false;                   // read from the old one-file outbox
    int unreadableLegacy = 0;              // lines of the old file that could not be read
    QStringList damaged;                   // files to move aside
    QStringList unreadable;                // files that could not be opened: moved aside as well
    std::optional<qsizetype> cutJournalAt; // a torn tail: the journal's whole records end here
};

// Applies a file's records; one of the wrong shape is left out and the others still count. False when any
// was left out.
bool applyRecords(OutboxState &state, const QList<QByteArray> &payloads, qsizetype from = 0)
{
    bool all = true;
    for (qsizetype index = from; index < payloads.size(); ++index) {
        try {
            const QByteArray &payload = payloads[index];
            const nlohmann::json record =
                nlohmann::json::parse(payload.constData(), payload.constData() + payload.size());
            if (record.value("kind", std::string()) == "end")
                continue;
            state.apply(record);
        } catch (const std::exception &) {
            all = false;
        }
    }
    return all;
}

std::optional<nlohmann::json> fileHeader(const QList<QByteArray> &payloads, const char *kind)
{
    if (payloads.isEmpty())
        return std::nullopt;
    const QByteArray &payload = payloads.first();
    const nlohmann::json first =
        nlohmann::json::parse(payload.constData(), payload.constData() + payload.size(), nullptr, false);
    if (!first.is_object() || first.value("kind", std::string()) != kind || !first.contains("generation") ||
        !first["generation"].is_number_integer())
        return std::nullopt;
    return first;
}

std::optional<QByteArray> readWholeFile(const QString &path, QStringList &unreadable)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        unreadable.append(path);
        return std::nullopt;
    }
    return file.readAll();
}

OutboxFiles readFolder(const QString &folder)
{
    OutboxFiles contents;
    const QDir dir(folder);
    const std::optional<QByteArray> snapshot = readWholeFile(dir.filePath(outboxSnapshotName), contents.unreadable);
    const std::optional<QByteArray> journal = readWholeFile(dir.filePath(outboxJournalName), contents.unreadable);

    if (snapshot) {
        const OutcomeJournal::Scan scan = OutcomeJournal::scan(*snapshot);
        const std::optional<nlohmann::json> first = fileHeader(scan.payloads, "snapshot");
        // A snapshot is renamed into place whole: anything wrong with it is damage.
        const bool whole = scan.goodLength == snapshot->size() && first && scan.payloads.size() >= 2 &&
                           QByteArray(scan.payloads.last()).contains("\"kind\":\"end\"");
        if (first)
            contents.generation = first->at("generation").get<qint64>();
        // What can be read of a damaged snapshot still counts: one bad record costs only itself.
        const bool applied = applyRecords(contents.state, scan.payloads, first ? 1 : 0) &&
                             applyRecords(contents.state, scan.afterDamage);
        if (!whole || !applied)
            contents.damaged.append(dir.filePath(outboxSnapshotName));
    }
    if (journal) {
        const OutcomeJournal::Scan scan = OutcomeJournal::scan(*journal);
        const std::optional<nlohmann::json> first = fileHeader(scan.payloads, "journal");
        if (!first && scan.payloads.isEmpty() && scan.tornTail) {
            // Cut short while its first record was written: nothing in it was ever flushed.
            contents.cutJournalAt = 0;
        } else if (!first && (!scan.payloads.isEmpty() || scan.damaged)) {
            contents.damaged.append(dir.filePath(outboxJournalName));
        } else if (first && (!snapshot || contents.damaged.contains(dir.filePath(outboxSnapshotName)) ||
                             first->at("generation").get<qint64>() == contents.generation)) {
            // A journal of an older generation was folded into the snapshot already.
            const bool applied =
                applyRecords(contents.state, scan.payloads, 1) && applyRecords(contents.state, scan.afterDamage);
            if (!applied || scan.damaged)
                contents.damaged.append(dir.filePath(outboxJournalName));
            else if (scan.tornTail)
                contents.cutJournalAt = scan.goodLength;
        }
    }
    if (snapshot || journal || !contents.unreadable.isEmpty())
        return contents;

    // The one-file outbox of earlier versions: one JSON object a line, rewritten whole on every change.
    QFile file(dir.filePath(outboxLegacyName));
    if (!file.exists())
        return contents;
    if (!file.open(QIODevice::ReadOnly)) {
        contents.unreadable.append(file.fileName());
        return contents;
    }
    contents.legacy = true;
    while (!file.atEnd()) {
        const QByteArray raw = file.readLine();
        if (raw.trimmed().isEmpty())
            continue;
        try {
            contents.state.apply(nlohmann::json::parse(raw.constData()));
        } catch (const std::exception &) {
            ++contents.unreadableLegacy;
        }
    }
    if (contents.unreadableLegacy > 0)
        contents.damaged.append(file.fileName());
    return contents;
}

} // namespace

QString OutcomeOutbox::crashError()
{
    return QStringLiteral("The bridge stopped while sending this ticket; it may have printed.");
}

OutcomeOutbox::OutcomeOutbox(QString folder, std::function<QDateTime()> clock, std::function<qint64()> monotonicMs)
    : folder_(std::move(folder)), clock_(std::move(clock)), monotonicMs_(std::move(monotonicMs))
{
    if (!monotonicMs_ && clock_) {
        // A clock of the caller's own (a test's, a scheduler's) runs steadily.
        monotonicMs_ = [clock = clock_] { return clock().toMSecsSinceEpoch(); };
    }
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTimeUtc(); };
    if (!monotonicMs_) {
        auto steady = std::make_shared<QElapsedTimer>();
        steady->start();
        monotonicMs_ = [steady] { return steady->elapsed(); };
    }
}

OutcomeOutbox::~OutcomeOutbox()
{
    closeJournal();
}

QString OutcomeOutbox::defaultFolder()
{
    return SettingsClaim::outboxFolder(QSettingsPreferences::platformFolder());
}

void OutcomeOutbox::setFlushOffThread(bool offThread)
{
    if (!offThread) {
        flusher_ = {};
        return;
    }
    // fdatasync on a worker thread; its result comes back through the event loop of the outbox's thread.
    flusher_ = [](int fd, std::function<void(int error)> done) {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) {
            done(::fdatasync(fd) == 0 ? 0 : errno);
            return;
        }
        QThreadPool::globalInstance()->start([fd, done = std::move(done), app]() mutable {
            const int error = ::fdatasync(fd) == 0 ? 0 : errno;
            QMetaObject::invokeMethod(
                app, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
        });
    };
}

std::shared_ptr<OutcomeOutbox> OutcomeOutbox::forFolder(const QString &folder)
{
    static std::map<QString, std::weak_ptr<OutcomeOutbox>> shared;
    if (auto existing = shared[folder].lock())
        return existing;
    auto outbox = std::make_shared<OutcomeOutbox>(folder);
    outbox->setFlushOffThread(true);
    shared[folder] = outbox;
    return outbox;
}

int OutcomeOutbox::waitingIn(const QString &folder)
{
    return readFolder(folder).state.waiting();
}

QString OutcomeOutbox::path(const QString &name) const
{
    return QDir(folder_).filePath(name);
}

std::optional<QString> OutcomeOutbox::notSavedReason() const
{
    if (folder_.isEmpty())
        return std::nullopt;
    if (problem_)
        return QStringLiteral("Outcomes are not being saved: ") + *problem_;
    if (!locked_)
        return QStringLiteral("Outcomes are not being saved: another bridge holds the outcome outbox, so they are "
                              "kept in memory only.");
    return std::nullopt;
}

void OutcomeOutbox::fail(const QString &what, const QString &error)
{
    const QString reason = what + QStringLiteral(" (") + error + QStringLiteral(").");
    if (problem_ != reason)
        Q_EMIT logLine(QStringLiteral("Outcomes are not being saved: ") + reason);
    problem_ = reason;
    debugPrint(QStringLiteral("[outbox] ") + reason);
}

void OutcomeOutbox::open()
{
    if (locked_ || folder_.isEmpty())
        return;
    if (!prepareOutboxFolder(folder_)) {
        fail(QStringLiteral("the state folder %1 could not be created").arg(folder_),
             QStringLiteral("no permission or no space"));
        return;
    }
    if (!lock_) {
        lock_ = std::make_unique<QLockFile>(path(outboxLockName));
        lock_->setStaleLockTime(0);
    }
    if (!lock_->tryLock(0)) {
        if (lock_->error() != QLockFile::LockFailedError) {
            fail(QStringLiteral("the outbox's lock in %1 could not be made").arg(folder_),
                 QStringLiteral("the folder refuses writes"));
            return;
        }
        if (!lockBusyLogged_) {
            lockBusyLogged_ = true;
            Q_EMIT logLine(
                QStringLiteral("Another bridge holds the outcome outbox: outcomes are kept in memory only."));
        }
        return;
    }
    if (lockBusyLogged_)
        Q_EMIT logLine(QStringLiteral("The outcome outbox is this bridge's now: outcomes are saved again."));
    locked_ = true;
    problem_.reset();
    const OutboxState memory = std::exchange(state_, {});
    const bool carriedOver = load();
    // Outcomes kept in memory while another bridge held the files join what the files hold.
    mergeMemory(memory);
    if (!compact() || !carriedOver)
        return;
    // Carried over: the old file goes aside only now that the snapshot holding it is on the disk.
    const QString aside = path(outboxLegacyName) + QStringLiteral(".carried-over");
    QFile::remove(aside);
    QFile::rename(path(outboxLegacyName), aside);
    syncOutboxFolder(folder_);
}

void OutcomeOutbox::mergeMemory(const OutboxState &memory)
{
    if (!memory.owner.isEmpty() && memory.owner != state_.owner) {
        // Paired again while the files were another bridge's: what they owe belongs to the old pairing.
        if (!state_.owner.isEmpty())
            dropOwed(QStringLiteral("it belongs to an earlier pairing of this device"));
        if (serverOf(state_.owner) != serverOf(memory.owner))
            state_.printed.clear();
        state_.owner = memory.owner;
    }
    for (OwedOutcome outcome : memory.outcomes) {
        outcome.sequence = nextSequence();
        state_.outcomes.append(std::move(outcome));
    }
    memory.printed.forEach([this](const PrintedJob &printed) { state_.printed.add(printed); });
    state_.claimed += memory.claimed;
    state_.printing += memory.printing;
}

bool OutcomeOutbox::load()
{
    OutboxFiles contents = readFolder(folder_);
    const QString when = clock_().toUTC().toString(QStringLiteral("yyyyMMddHHmmss"));
    for (const QString &unreadable : std::as_const(contents.unreadable)) {
        // Another owner's file or one without read permission: never written over in place.
        const QString aside = unreadable + QStringLiteral(".unreadable-") + when;
        QFile::remove(aside);
        if (QFile::rename(unreadable, aside)) {
            Q_EMIT logLine(QStringLiteral("The outcome outbox file %1 could not be read; it was moved to %2.")
                               .arg(unreadable, aside));
        } else {
            fail(QStringLiteral("the outbox file %1 can neither be read nor moved aside").arg(unreadable),
                 QStringLiteral("permission denied"));
        }
    }
    if (contents.cutJournalAt) {
        if (::truncate(QFile::encodeName(path(outboxJournalName)).constData(), off_t(*contents.cutJournalAt)) == 0) {
            Q_EMIT logLine(QStringLiteral("The outcome outbox's last change was cut short when the bridge stopped; "
                                          "it was left out."));
        } else {
            fail(QStringLiteral("the outbox journal could not be cut to its whole records"), outboxSystemError(errno));
        }
    }
    for (const QString &damaged : std::as_const(contents.damaged)) {
        const QString aside = damaged + QStringLiteral(".damaged-") + when;
        QFile::remove(aside);
        QFile::rename(damaged, aside);
        const QString count = contents.legacy ? QStringLiteral("%1 unreadable lines").arg(contents.unreadableLegacy)
                                              : QStringLiteral("a damaged record");
        Q_EMIT logLine(QStringLiteral("The outcome outbox was damaged (%1); it was moved to %2 and "
                                      "%3 outcomes could be read.")
                           .arg(count)
                           .arg(aside)
                           .arg(contents.state.waiting()));
    }
    state_ = std::move(contents.state);
    generation_ = contents.generation;

    // A ticket that was going out when the bridge stopped may be on paper: the server hears it failed, and
    // it is never printed again by itself.
    const QList<OutboxState::Mark> crashed = std::exchange(state_.printing, {});
    const QList<OutboxState::Mark> unstarted = std::exchange(state_.claimed, {});
    // A survivor is dated no later than the newest stamp on the disk: a wall clock set right while the bridge
    // was down must not make it the newest job and so age out every other one.
    const qint64 survivorStamp = state_.printed.newestAtMs().value_or(clock_().toMSecsSinceEpoch());
    for (const OutboxState::Mark &mark : crashed) {
        OwedOutcome outcome{nextSequence(), mark.jobId,
                            false,          crashError(),
                            false,          QStringLiteral("Job %1 failed: ").arg(mark.jobId) + crashError(),
                            true,           mark.digest};
        state_.printed.add(printedJob(mark.jobId, survivorStamp, false, mark.digest, mark.printer));
        state_.outcomes.append(std::move(outcome));
    }
    // Claimed, never started: handed back, so the server offers them again at once. A claim the outbox
    // already answers for (an outcome, a printed job) is not: it may be on paper.
    for (const OutboxState::Mark &mark : unstarted) {
        if (state_.hasOutcomeOrPrinted(mark.jobId))
            continue;
        state_.outcomes.append(
            {nextSequence(), mark.jobId, false, QStringLiteral("This device stopped before printing the job."), true,
             QStringLiteral("Job %1: handed back, the bridge stopped before printing it.").arg(mark.jobId), true,
             QByteArray()});
    }
    prune();
    bound();
    return contents.legacy && contents.damaged.isEmpty();
}

void OutcomeOutbox::closeJournal()
{
    if (journalFd_ >= 0) {
        ::close(journalFd_);
        // A flush still running on the old journal no longer says anything about the one that follows.
        ++journalNumber_;
    }
    journalFd_ = -1;
}

bool OutcomeOutbox::compact()
{
    if (!locked_)
        return false;
    prune();
    const qint64 generation = generation_ + 1;
    QByteArray snapshot = framedRecord({{"kind", "snapshot"}, {"generation", generation}});
    // Room for it all at once (a packed printed job takes about 30 bytes, an outcome a few hundred): a
    // snapshot of MBs grown step by step leaves the heap with a hole of each size it passed through.
    snapshot.reserve(4096 + state_.printed.size() * 32 + (state_.outcomes.size() + state_.claimed.size()) * 320);
    qsizetype records = 0;
    const auto add = [&](const ordered_json &record) {
        snapshot += framedRecord(record);
        ++records;
    };
    if (!state_.owner.isEmpty())
        add({{"kind", "owner"}, {"owner", stdText(state_.owner)}});
    if (!state_.business.isEmpty())
        add({{"kind", "business"}, {"business", stdText(state_.business)}});
    PrintedJobsRecord::writeRecords(state_.printed, add);
    for (const OwedOutcome &outcome : std::as_const(state_.outcomes))
        add(outcomeRecord(outcome));
    for (const OutboxState::Mark &mark : std::as_const(state_.claimed))
        add(markRecord("claimed", mark));
    for (const OutboxState::Mark &mark : std::as_const(state_.printing))
        add(markRecord("printing", mark));
    snapshot += framedRecord({{"kind", "end"}, {"records", records}});

    const auto writeWhole = [this](const QString &name, const QByteArray &data) -> std::optional<QString> {
        return replaceFile(path(name), data, folder_);
    };
    // The snapshot is on the disk, under its name, before the journal it folds in is replaced: a crash
    // in between leaves a journal of the old generation, which the next load passes over.
    if (const std::optional<QString> error = writeWhole(outboxSnapshotName, snapshot)) {
        fail(QStringLiteral("the outbox snapshot could not be written"), *error);
        return false;
    }
    // Everything the outbox holds is on the disk now, whatever the flushes still running make of the journal.
    // Their waiters resume from the event loop, never inside a change the outbox is making.
    if (!waitedFlushes_.empty()) {
        QMetaObject::invokeMethod(
            this,
            [covered = std::exchange(waitedFlushes_, {})] {
                for (const WaitedFlush &waited : covered)
                    waited.saved->succeed(true);
            },
            Qt::QueuedConnection);
    }
    generation_ = generation;
    closeJournal();
    if (const std::optional<QString> error =
            writeWhole(outboxJournalName, framedRecord({{"kind", "journal"}, {"generation", generation}}))) {
        fail(QStringLiteral("a new outbox journal could not be written"), *error);
        return false;
    }
    journalFd_ = ::open(QFile::encodeName(path(outboxJournalName)).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (journalFd_ < 0) {
        fail(QStringLiteral("the outbox journal could not be opened"), outboxSystemError(errno));
        return false;
    }
    journalBytes_ = ::lseek(journalFd_, 0, SEEK_END);
    problem_.reset();
    return true;
}

void OutcomeOutbox::compactIfDue(bool othersBusy)
{
    const qint64 bound = othersBusy ? 4 * compactAfterBytes : compactAfterBytes;
    if (locked_ && (journalBytes_ > bound || problem_ || journalFd_ < 0))
        compact();
}

bool OutcomeOutbox::append(const ordered_json &record)
{
    if (!locked_)
        return false;
    if (journalFd_ < 0 && !compact())
        return false;
    const QByteArray data = framedRecord(record);
    qsizetype offset = 0;
    while (offset < data.size()) {
        const ssize_t written = ::write(journalFd_, data.constData() + offset, size_t(data.size() - offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : ENOSPC;
            // A record half on the disk would be cut at the next load; the journal is not written to again
            // until a snapshot of what is in memory has replaced it.
            closeJournal();
            fail(QStringLiteral("the outbox journal could not be written"), outboxSystemError(error));
            return false;
        }
        offset += written;
    }
    journalBytes_ += data.size();
    ++written_;
    return true;
}

std::shared_ptr<CompletionState<bool>> OutcomeOutbox::flushWritten(std::optional<qint64> outcome)
{
    auto saved = std::make_shared<CompletionState<bool>>();
    if (!flusher_) {
        saved->succeed(flush());
        return saved;
    }
    if (journalFd_ < 0) {
        saved->succeed(false);
        return saved;
    }
    waitedFlushes_.push_back({written_, outcome, saved});
    // One flush at a time: what is written while it runs waits for the next, which then covers it all.
    if (!groupFlushRunning_)
        startGroupFlush();
    return saved;
}

void OutcomeOutbox::startGroupFlush()
{
    const qint64 journal = journalNumber_;
    const qint64 upTo = written_;
    const int fd = journalFd_ >= 0 ? ::fcntl(journalFd_, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        if (journalFd_ >= 0) {
            const int error = errno;
            closeJournal();
            fail(QStringLiteral("the outbox journal could not be flushed to the disk"), outboxSystemError(error));
        }
        settleFlushes(false);
        return;
    }
    groupFlushRunning_ = true;
    QPointer<OutcomeOutbox> self(this);
    flusher_(fd, [self, fd, journal, upTo](int error) {
        ::close(fd);
        if (self)
            self->groupFlushEnded(journal, upTo, error);
    });
}

void OutcomeOutbox::groupFlushEnded(qint64 journal, qint64 upTo, int error)
{
    groupFlushRunning_ = false;
    if (error != 0 && journal == journalNumber_) {
        // After a failed flush the page cache may have dropped what it held: start again from memory.
        closeJournal();
        fail(QStringLiteral("the outbox journal could not be flushed to the disk"), outboxSystemError(error));
    }
    settleFlushes(error == 0, upTo);
    // A waiter resumed just now may have started the next flush already.
    if (groupFlushRunning_ || waitedFlushes_.empty())
        return;
    if (journalFd_ >= 0)
        startGroupFlush();
    else
        settleFlushes(false);
}

void OutcomeOutbox::settleFlushes(bool saved, std::optional<qint64> upTo)
{
    std::vector<WaitedFlush> settled;
    const auto ends = [&upTo](const WaitedFlush &waited) { return !upTo || waited.upTo <= *upTo; };
    for (auto it = waitedFlushes_.begin(); it != waitedFlushes_.end();) {
        if (ends(*it)) {
            settled.push_back(std::move(*it));
            it = waitedFlushes_.erase(it);
        } else {
            ++it;
        }
    }
    // Resumed only once the list is consistent: a waiter may write and flush again at once.
    for (const WaitedFlush &waited : settled)
        waited.saved->succeed(saved);
}

std::shared_ptr<CompletionState<bool>> OutcomeOutbox::whenSaved(qint64 sequence) const
{
    for (const WaitedFlush &waited : waitedFlushes_) {
        if (waited.outcome == sequence)
            return waited.saved;
    }
    return nullptr;
}

bool OutcomeOutbox::flush()
{
    if (journalFd_ < 0)
        return false;
    if (::fdatasync(journalFd_) != 0) {
        const int error = errno;
        // After a failed flush the page cache may have dropped what it held: start again from memory.
        closeJournal();
        fail(QStringLiteral("the outbox journal could not be flushed to the disk"), outboxSystemError(error));
        return false;
    }
    return true;
}

QDateTime OutcomeOutbox::stamp()
{
    const QDateTime now = clock_();
    const qint64 steady = monotonicMs_();
    if (lastStamp_) {
        const QDateTime expected = lastStamp_->first.addMSecs(steady - lastStamp_->second);
        const qint64 jump = expected.msecsTo(now);
        // The wall clock ran ahead of the steady one (a dead clock battery set right by the network):
        // the jobs printed so far move with it, so the jump does not age them.
        if (jump > 60 * 1000) {
            state_.printed.shift(jump);
            append({{"kind", "shifted"}, {"by_ms", jump}});
            debugPrint(QStringLiteral("[outbox] the wall clock jumped ahead by %1 s").arg(jump / 1000));
        }
    }
    lastStamp_ = std::make_pair(now, steady);
    return now;
}

void OutcomeOutbox::prune()
{
    // A day is counted from the newest printed job, plus the steady time since it was stamped: the wall
    // clock only dates the jobs, so a jump of it never empties the list.
    if (state_.printed.isEmpty())
        return;
    const qint64 reference = lastStamp_ ? lastStamp_->first.toMSecsSinceEpoch() + (monotonicMs_() - lastStamp_->second)
                                        : *state_.printed.newestAtMs();
    const qint64 oldest = reference - std::chrono::duration_cast<std::chrono::milliseconds>(printedKeptFor).count();
    // The jobs join in the order they are stamped: the old ones are at the front (one stamped out of order
    // goes once it reaches the front), so a busy day costs nothing per job.
    state_.printed.forgetOlderThan(oldest);
    if (state_.printed.size() > printedBound_) {
        forgottenEarly_ += state_.printed.forgetOldest(state_.printed.size() - printedBound_);
        // One line an hour at most, with how many were forgotten since the last one.
        const qint64 now = monotonicMs_();
        if (!forgetWarnedAt_ || now - *forgetWarnedAt_ >= 3600 * 1000) {
            Q_EMIT logLine(QStringLiteral("More than %1 jobs printed within a day: %2 of the oldest were forgotten "
                                          "early and would print again if the server offered them.")
                               .arg(printedBound_)
                               .arg(forgottenEarly_));
            forgetWarnedAt_ = now;
            forgottenEarly_ = 0;
        }
    }
}

void OutcomeOutbox::bound()
{
    while (state_.outcomes.size() > maxOutcomes) {
        const OwedOutcome dropped = state_.outcomes.takeFirst();
        lastDropped_ = dropped.jobId;
        append({{"kind", "removed"}, {"seq", dropped.sequence}});
        Q_EMIT logLine(
            QStringLiteral("Too many outcomes are waiting for the server: the outcome of job %1 was dropped.")
                .arg(dropped.jobId));
    }
}

bool OutcomeOutbox::belongsTo(const QString &serverUrl, const QString &token) const
{
    return state_.owner == ownerOf(serverUrl, token);
}

bool OutcomeOutbox::mayBeSentWith(const QString &token) const
{
    return state_.owner.isEmpty() ||
           state_.owner.section(QLatin1Char(' '), 1) == ownerOf(QString(), token).section(QLatin1Char(' '), 1);
}

namespace {
// Whether `owner` is the pairing of `token` (the server address aside).
bool ownedWith(const QString &owner, const QString &token)
{
    return owner.section(QLatin1Char(' '), 1) == ownerOf(QString(), token).section(QLatin1Char(' '), 1);
}
} // namespace

void OutcomeOutbox::holdEnding(const QString &token)
{
    if (!state_.owner.isEmpty() && ownedWith(state_.owner, token))
        ending_.try_emplace(state_.owner);
}

std::map<QString, QList<OwedOutcome>>::iterator OutcomeOutbox::endingOf(const QString &token)
{
    return std::find_if(ending_.begin(), ending_.end(),
                        [&token](const auto &held) { return ownedWith(held.first, token); });
}

int OutcomeOutbox::releaseEnding(const QString &token, const QString &why)
{
    QStringList jobs;
    if (const auto held = endingOf(token); held != ending_.end()) {
        for (const OwedOutcome &outcome : std::as_const(held->second))
            jobs.append(QString::number(outcome.jobId));
        ending_.erase(held);
    }
    if (!jobs.isEmpty()) {
        Q_EMIT logLine(
            QStringLiteral("The outcome of job %1 was dropped: %2.").arg(jobs.join(QStringLiteral(", job "))).arg(why));
    }
    const int dropped = int(jobs.size());
    return state_.owner.isEmpty() || !ownedWith(state_.owner, token) ? dropped : dropped + dropOwed(why);
}

QList<OwedOutcome> OutcomeOutbox::owedWith(const QString &token) const
{
    QList<OwedOutcome> owed = mayBeSentWith(token) ? state_.outcomes : QList<OwedOutcome>();
    for (const auto &[owner, aside] : ending_) {
        if (ownedWith(owner, token))
            owed += aside;
    }
    return owed;
}

bool OutcomeOutbox::printingInAnotherDrain(qint64 jobId, DrainId drain) const
{
    return std::any_of(state_.printing.begin(), state_.printing.end(), [jobId, drain](const OutboxState::Mark &mark) {
        return mark.jobId == jobId && mark.drain != drain;
    });
}

OutcomeOutbox::DrainId OutcomeOutbox::beginDrain()
{
    const DrainId drain = ++lastDrain_;
    drainOwners_[drain] = state_.owner;
    return drain;
}

void OutcomeOutbox::adopt(const QString &serverUrl, const QString &token)
{
    const QString owner = ownerOf(serverUrl, token);
    if (owner == state_.owner)
        return;
    if (!state_.owner.isEmpty()) {
        // An ending pairing still sends what it owes with its own credential: kept aside, off the files.
        if (const auto held = ending_.find(state_.owner); held != ending_.end()) {
            for (const OwedOutcome &outcome : std::as_const(state_.outcomes))
                append({{"kind", "removed"}, {"seq", outcome.sequence}});
            held->second += std::exchange(state_.outcomes, {});
        }
        dropOwed(QStringLiteral("it belongs to an earlier pairing of this device and was not sent in time"));
        // The printed jobs are this shop's tickets on paper while the server stays the same.
        if (serverOf(state_.owner) != serverUrl) {
            state_.printed.clear();
            state_.business.clear();
        }
    }
    state_.owner = owner;
    // A new owner is never left to a journal's replay: the snapshot says whose the outbox is.
    if (!compact())
        append({{"kind", "owner"}, {"owner", stdText(owner)}});
}

void OutcomeOutbox::setBusiness(const QString &business)
{
    if (business.isEmpty() || business == state_.business)
        return;
    if (!state_.business.isEmpty() && !state_.printed.isEmpty()) {
        state_.printed.clear();
        append({{"kind", "forgot_printed"}});
    }
    state_.business = business;
    append({{"kind", "business"}, {"business", stdText(business)}});
}

void OutcomeOutbox::markClaimed(const QList<qint64> &jobIds, DrainId drain)
{
    for (const qint64 jobId : jobIds) {
        state_.claimed.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
        state_.claimed.append({jobId, drain, QByteArray(), std::nullopt});
        append({{"kind", "claimed"}, {"job", jobId}, {"drain", drain}});
    }
}

void OutcomeOutbox::releaseClaimed(DrainId drain)
{
    const auto released =
        state_.claimed.removeIf([drain](const OutboxState::Mark &mark) { return mark.drain == drain; });
    if (released > 0)
        append({{"kind", "released"}, {"drain", drain}});
    // The drain is over: its owner is kept only while a ticket it started is still going out.
    drainEnded_.insert(drain);
    forgetDrainIfDone(drain);
}

std::shared_ptr<CompletionState<bool>> OutcomeOutbox::markPrinting(qint64 jobId, DrainId drain, QByteArray digest,
                                                                   std::optional<qint64> printer)
{
    auto saved = std::make_shared<CompletionState<bool>>();
    state_.claimed.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
    state_.printing.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
    const OutboxState::Mark printingMark{jobId, drain, std::move(digest), printer};
    state_.printing.append(printingMark);
    if (folder_.isEmpty() || !locked_) {
        // Kept in memory by design or while another bridge holds the files: printing goes on, and the
        // health row says the outcomes are not being saved.
        saved->succeed(!problem_ || folder_.isEmpty());
        return saved;
    }
    if (problem_)
        compact();
    if (problem_ || !append(markRecord("printing", printingMark))) {
        saved->succeed(false);
        return saved;
    }
    // Off the thread, the flush runs while the printer connection opens (with any outcomes written
    // meanwhile); its result comes back through the event loop.
    return flushWritten();
}

bool OutcomeOutbox::record(qint64 jobId, bool success, std::optional<QString> error, bool unreachable, QString logLine,
                           QByteArray digest, std::optional<qint64> printer)
{
    // A job a drain of an earlier pairing started (it was stuck while the device was paired again): its
    // outcome must not travel with the new pairing's credential, and that pairing's client has ended.
    std::optional<DrainId> startedBy;
    for (const OutboxState::Mark &mark : std::as_const(state_.printing) + state_.claimed) {
        if (mark.jobId == jobId)
            startedBy = mark.drain;
    }
    const auto drainOwner = startedBy ? drainOwners_.find(*startedBy) : drainOwners_.end();
    const bool earlierPairing = drainOwner != drainOwners_.end() && drainOwner->second != state_.owner;
    // A copy: the drain's entry may go just below.
    const QString startedFor = earlierPairing ? drainOwner->second : QString();
    state_.printing.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
    state_.claimed.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
    if (startedBy)
        forgetDrainIfDone(*startedBy);
    OwedOutcome outcome;
    outcome.sequence = nextSequence();
    outcome.jobId = jobId;
    outcome.success = success;
    outcome.error = std::move(error);
    outcome.unreachable = unreachable;
    outcome.logLine = std::move(logLine);
    const bool mayHavePrinted = success || outcome.error == crashError();
    std::optional<QDateTime> printedAt;
    if (mayHavePrinted) {
        outcome.digest = digest;
        printedAt = stamp();
        state_.printed.add(printedJob(jobId, printedAt->toMSecsSinceEpoch(), success, digest, printer));
    }
    if (earlierPairing) {
        const auto held = ending_.find(startedFor);
        // Its marks end here; a ticket that may be on paper stays among the printed jobs.
        append({{"kind", "ended"}, {"job", jobId}});
        if (mayHavePrinted)
            append(printedRecord(*state_.printed.find(jobId)));
        flush();
        if (held != ending_.end()) {
            // Its pairing is ending and still holds its credential: the outcome goes with that, kept aside.
            held->second.append(std::move(outcome));
            return false;
        }
        Q_EMIT this->logLine(QStringLiteral("The outcome of job %1 was dropped: it belongs to an earlier pairing of "
                                            "this device.")
                                 .arg(jobId));
        return false;
    }
    bool saved = !locked_ && (folder_.isEmpty() || !problem_);
    if (locked_) {
        ordered_json entry = outcomeRecord(outcome);
        if (printedAt) {
            entry["printed_at"] = printedAt->toMSecsSinceEpoch();
            if (printer)
                entry["printer"] = *printer;
        }
        // A failed write or flush is told (the health row says outcomes are not being saved) and the
        // outcome is kept in memory and still sent: the next snapshot writes it again from memory. Off the
        // thread its flush is still running: the delivery waits for it (whenSaved).
        saved = false;
        if (append(entry)) {
            const std::shared_ptr<CompletionState<bool>> flushed = flushWritten(outcome.sequence);
            saved = !flushed->isDone() || flushed->result();
        }
    }
    state_.outcomes.append(std::move(outcome));
    prune();
    bound();
    return saved;
}

void OutcomeOutbox::forgetDrainIfDone(DrainId drain)
{
    if (drain == lastDrain_ && !drainEnded_.contains(drain))
        return;
    const auto uses = [drain](const OutboxState::Mark &mark) { return mark.drain == drain; };
    if (std::any_of(state_.printing.begin(), state_.printing.end(), uses) ||
        std::any_of(state_.claimed.begin(), state_.claimed.end(), uses))
        return;
    drainOwners_.erase(drain);
    drainEnded_.remove(drain);
}

bool OutcomeOutbox::recordAgain(qint64 jobId, const QByteArray &digest)
{
    // Still owed as printed: however old, it is never printed again.
    const bool owedPrinted =
        std::any_of(state_.outcomes.begin(), state_.outcomes.end(), [jobId, &digest](const OwedOutcome &outcome) {
            return outcome.jobId == jobId && (outcome.success || outcome.error == crashError()) &&
                   OutboxState::sameJob(outcome.digest, digest);
        });
    if (owedPrinted)
        return true;
    const PrintedJob *kept = state_.printed.find(jobId);
    // The same id with other bytes is another job (a server that numbers its jobs afresh): it prints.
    if (!kept || !kept->isSameJob(digest))
        return false;
    // Offered again, it is no longer waiting in a claim of this device's.
    state_.claimed.removeIf([jobId](const OutboxState::Mark &mark) { return mark.jobId == jobId; });
    OwedOutcome outcome;
    outcome.sequence = nextSequence();
    outcome.jobId = jobId;
    outcome.success = kept->outcome == PrintedJob::Outcome::printed;
    if (!outcome.success)
        outcome.error = crashError();
    outcome.logLine = outcome.success ? QStringLiteral("Printed job %1").arg(jobId)
                                      : QStringLiteral("Job %1 failed: ").arg(jobId) + crashError();
    outcome.late = true;
    outcome.digest = kept->digestText();
    append(outcomeRecord(outcome));
    state_.outcomes.append(std::move(outcome));
    bound();
    return true;
}

std::optional<OwedOutcome> OutcomeOutbox::front() const
{
    if (state_.outcomes.isEmpty())
        return std::nullopt;
    return state_.outcomes.first();
}

void OutcomeOutbox::settle(const OwedOutcome &sent)
{
    // By its number, or, when the entry was numbered afresh meanwhile (the outbox's lock was taken late and
    // the outcomes kept in memory joined the file's), by what it says: never another job's outcome.
    const auto same = [&sent](const OwedOutcome &owed) {
        return owed.jobId == sent.jobId && owed.success == sent.success && owed.error == sent.error &&
               owed.unreachable == sent.unreachable;
    };
    auto found = std::find_if(state_.outcomes.begin(), state_.outcomes.end(),
                              [&](const OwedOutcome &owed) { return owed.sequence == sent.sequence && same(owed); });
    if (found == state_.outcomes.end())
        found = std::find_if(state_.outcomes.begin(), state_.outcomes.end(), same);
    if (found != state_.outcomes.end()) {
        remove(found->sequence);
        return;
    }
    // Kept aside for an ending pairing: never on the files under the current owner.
    for (auto &[owner, aside] : ending_) {
        if (aside.removeIf([&](const OwedOutcome &owed) { return owed.sequence == sent.sequence && same(owed); }) > 0)
            return;
    }
}

bool OutcomeOutbox::owes(qint64 sequence) const
{
    const auto numbered = [sequence](const OwedOutcome &outcome) { return outcome.sequence == sequence; };
    if (std::any_of(state_.outcomes.begin(), state_.outcomes.end(), numbered))
        return true;
    return std::any_of(ending_.begin(), ending_.end(), [&numbered](const auto &held) {
        return std::any_of(held.second.begin(), held.second.end(), numbered);
    });
}

void OutcomeOutbox::remove(qint64 sequence)
{
    const auto removed =
        state_.outcomes.removeIf([sequence](const OwedOutcome &outcome) { return outcome.sequence == sequence; });
    if (removed > 0)
        append({{"kind", "removed"}, {"seq", sequence}});
}

void OutcomeOutbox::markLate(qint64 sequence)
{
    for (OwedOutcome &outcome : state_.outcomes) {
        if (outcome.sequence == sequence && !outcome.late) {
            // Kept in memory only: a restart makes every stored outcome late anyway.
            outcome.late = true;
        }
    }
}

int OutcomeOutbox::dropOwed(const QString &why)
{
    QStringList jobs;
    for (const OwedOutcome &outcome : std::as_const(state_.outcomes)) {
        jobs.append(QString::number(outcome.jobId));
        append({{"kind", "removed"}, {"seq", outcome.sequence}});
    }
    const int dropped = int(jobs.size());
    state_.outcomes.clear();
    state_.claimed.clear();
    if (dropped > 0) {
        Q_EMIT logLine(
            QStringLiteral("The outcome of job %1 was dropped: %2.").arg(jobs.join(QStringLiteral(", job "))).arg(why));
    }
    return dropped;
}

int OutcomeOutbox::dropAll()
{
    const int dropped = int(state_.outcomes.size() + state_.printing.size() + state_.claimed.size());
    state_.outcomes.clear();
    state_.printing.clear();
    state_.claimed.clear();
    state_.printed.clear();
    compact();
    return dropped;
}

QByteArray OutcomeOutbox::jobDigest(const QByteArray &printerBytes)
{
    return QCryptographicHash::hash(printerBytes, QCryptographicHash::Sha256).toHex().left(32);
}
