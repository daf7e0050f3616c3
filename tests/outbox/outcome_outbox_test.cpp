/*
 * Exercises the outbox that keeps print outcomes until the server has them, mostly by closing one
 * OutcomeOutbox and opening another on the same temporary folder. A job passes through
 * markClaimed, markPrinting and record, and what the next open finds owed shows which step had
 * reached the disk. Two memories are checked side by side: outcomes still owed, which remove,
 * settle and adopt can take away, and printed jobs, which recordAgain consults so that a ticket is
 * not printed twice. An outbox has to be destroyed before its successor opens, because a second
 * holder of the folder works in memory only. Later tests write the journal and snapshot by hand to
 * cover torn, damaged and earlier-form records.
 */
#include "bridge/outbox/outcome_journal.h"
#include "bridge/outbox/outcome_outbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include <cerrno>
#include <signal.h>
#include <sys/resource.h>

namespace {

// Shared state for the tests: the folder stands for the disk, `now` for the wall clock and `lines`
// for the log. The path helpers derive from `folder` on each call, so a test may point it
// elsewhere before its first reopen().
class OutcomeOutboxTest : public ::testing::Test {
protected:
    // A fresh outbox on the same folder, as a restarted bridge makes it.
    std::unique_ptr<OutcomeOutbox> reopen()
    {
        // The clock is read through `this` at each call, so assigning `now` in a test moves the
        // time for an outbox that is already open.
        auto outbox = std::make_unique<OutcomeOutbox>(folder, [this] { return now; });
        // The spy has to be attached before open(), since a load reports damage, torn tails and a
        // busy lock while it runs. Each reopen() replaces the spy, so logged() holds the lines of
        // the latest outbox alone, even while an older one is still alive.
        lines = std::make_unique<QSignalSpy>(outbox.get(), &OutcomeOutbox::logLine);
        outbox->open();
        return outbox;
    }
    QStringList logged() const
    {
        QStringList all;
        for (const QList<QVariant> &signal : *lines)
            all << signal.at(0).toString();
        return all;
    }
    QString file() const { return QDir(folder).filePath(QStringLiteral("outbox.jsonl")); }
    QString journal() const { return QDir(folder).filePath(QStringLiteral("outbox.journal")); }
    QString snapshot() const { return QDir(folder).filePath(QStringLiteral("outbox.snapshot")); }
    // A missing or unreadable file gives the same empty array as an empty one. A check that
    // something is absent from the content therefore proves nothing unless the file is known to
    // exist.
    static QByteArray contentOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Returns void because ASSERT_TRUE leaves the function with a bare return. A failure here ends
    // this helper and marks the test as failed, but the calling test goes on.
    static void write(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // Every owed outcome, oldest first.
    static QList<OwedOutcome> owed(OutcomeOutbox &outbox) { return outbox.owed(); }

    // Declared before `folder`, whose initializer calls dir.filePath(): members are initialized in
    // the order of declaration.
    QTemporaryDir dir;
    // Two levels below the temporary directory and not created here, so the first open() on it has
    // to make the folder itself. That is what lets the first test check the folder's permissions.
    QString folder = dir.filePath(QStringLiteral("state/quillbeam"));
    QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    std::unique_ptr<QSignalSpy> lines;
};

} // namespace

// Three kinds of outcome are recorded, the first is acknowledged, and the block's end stands for
// the restart. Jobs 8 and 9 must come back in that order with their error and unreachable flag
// intact, and job 7 must not come back.
TEST_F(OutcomeOutboxTest, OutcomesOutliveARestartInOrderAndOnlyItsOwnerCanReadThem)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("secret-device-token"));
        outbox->record(7, true, std::nullopt, false, QStringLiteral("Printed job 7"));
        outbox->record(8, false, QStringLiteral("Paper jam"), false, QStringLiteral("Job 8 failed: Paper jam"));
        outbox->record(9, false, QStringLiteral("Printer unreachable from this device."), true,
                       QStringLiteral("Job 9"));
        outbox->remove(outbox->front()->sequence);
        EXPECT_EQ(outbox->waiting(), 2);
    }
    // In QFileDevice's permission flags the last two hex digits are the group's and the others'
    // bits, so masking with 0x0077 leaves zero when neither may read, write or execute.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "the folder is its owner's only";
    for (const QString &path : {journal(), snapshot()}) {
        SCOPED_TRACE(path.toStdString());
        // Stops the test if a file is missing, since contentOf() would give an empty array and the
        // credential check below would pass without having looked at anything.
        ASSERT_TRUE(QFileInfo::exists(path));
        EXPECT_EQ(QFileInfo(path).permissions() & 0x0077, 0) << "the file is its owner's only";
        EXPECT_FALSE(contentOf(path).contains("secret-device-token")) << "no credential on disk";
    }
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 2) << "counted without taking the lock";

    auto outbox = reopen();
    outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("secret-device-token"));
    ASSERT_EQ(outbox->waiting(), 2);
    const OwedOutcome first = *outbox->front();
    EXPECT_EQ(first.jobId, 8);
    EXPECT_FALSE(first.success);
    EXPECT_EQ(first.error, QString("Paper jam"));
    EXPECT_TRUE(first.late) << "an outcome that outlived a restart is late";
    outbox->remove(first.sequence);
    EXPECT_EQ(outbox->front()->jobId, 9);
    EXPECT_TRUE(outbox->front()->unreachable);
    // An orderly reload has nothing to tell: a line here would mean that the load took its own
    // files for damaged or torn.
    EXPECT_TRUE(logged().isEmpty());
}

// markPrinting with no record after it is the trace a bridge leaves when it dies mid-ticket. The
// next load turns that mark into a failed outcome with the crash text, because nobody can tell
// whether the paper came out.
TEST_F(OutcomeOutboxTest, AJobThatWasPrintingWhenTheBridgeDiedIsReportedFailedAndNeverPrintedAgain)
{
    {
        auto outbox = reopen();
        outbox->markPrinting(21);
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1) << "a ticket going out counts as owed";
    } // no outcome was recorded: the process died mid-ticket

    auto outbox = reopen();
    ASSERT_EQ(outbox->waiting(), 1);
    const OwedOutcome owed = *outbox->front();
    EXPECT_EQ(owed.jobId, 21);
    EXPECT_FALSE(owed.success);
    EXPECT_EQ(owed.error, QString("The bridge stopped while sending this ticket; it may have printed."));
    EXPECT_EQ(owed.logLine, "Job 21 failed: The bridge stopped while sending this ticket; it may have printed.");
    // Once the outcome is acknowledged nothing is owed for job 21, so the recordAgain below can
    // answer only from the memory of jobs that may be on paper. It must say true and put the crash
    // outcome back at the front.
    outbox->remove(owed.sequence);

    // Handed out again: its outcome is sent again instead of a second ticket.
    EXPECT_TRUE(outbox->recordAgain(21));
    EXPECT_EQ(outbox->front()->error, QString("The bridge stopped while sending this ticket; it may have printed."));
    EXPECT_FALSE(outbox->recordAgain(22)) << "a job never started may print";
}

// Follows the two memories apart. Job 31 can be told and later owed again from the printed jobs,
// while job 32 failed, so recordAgain refuses it and the caller may print it.
TEST_F(OutcomeOutboxTest, PrintedJobsAreRememberedForADayAndAreNeverOwedTwice)
{
    auto outbox = reopen();
    outbox->record(31, true, std::nullopt, false, QStringLiteral("Printed job 31"));
    outbox->record(32, false, QStringLiteral("Paper jam"), false, QStringLiteral("Job 32 failed: Paper jam"));
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_EQ(outbox->waiting(), 2) << "still owed: not added twice";
    EXPECT_FALSE(outbox->recordAgain(32)) << "a failed job was not printed";
    outbox->remove(outbox->front()->sequence);
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_EQ(outbox->waiting(), 2) << "32's outcome and 31's again";

    // 25 hours puts job 31 past its day, while job 33 is recorded at the new time and starts its
    // own. Three outcomes are then owed: job 32's, job 31's second one and job 33's.
    now = now.addSecs(25 * 3600);
    outbox->record(33, true, std::nullopt, false, QStringLiteral("Printed job 33"));
    // The old outbox must go before reopen() runs. In a plain assignment the new one would open
    // while the old one still held the folder, and it would keep its outcomes in memory only.
    outbox.reset();
    outbox = reopen();
    EXPECT_FALSE(outbox->recordAgain(34));
    EXPECT_TRUE(outbox->recordAgain(33));
    EXPECT_EQ(outbox->waiting(), 3);
    // Job 31's day is over, but its outcome is still owed: never printed again while it is.
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_EQ(outbox->waiting(), 3);
    // Taking off each owed outcome leaves the printed jobs as the sole guard, which shows that job
    // 31 was held back just by its unsent outcome and job 33 by its age.
    while (outbox->front())
        outbox->remove(outbox->front()->sequence);
    EXPECT_FALSE(outbox->recordAgain(31)) << "a day after, once told, it is forgotten";
    EXPECT_TRUE(outbox->recordAgain(33));
}

// Uses the single outbox.jsonl file. In the first case job 5's whole line is kept and job 6's cut
// line is lost. In the last case the text "one" as a sequence number costs that line alone, and
// the printing mark of job 8 counts as the one outcome kept.
TEST_F(OutcomeOutboxTest, ADamagedFileIsMovedAsideAndWhatCouldBeReadIsKept)
{
    QDir().mkpath(folder);
    const struct {
        const char *name;
        QByteArray content;
        int kept;
    } cases[] = {
        {"cut off mid-line",
         "{\"kind\":\"outcome\",\"seq\":1,\"job\":5,\"success\":true,\"unreachable\":false,\"log\":\"Printed job 5\"}\n"
         "{\"kind\":\"outcome\",\"seq\":2,\"job\":6,\"succ",
         1},
        {"not json at all", "garbage, not json\n", 0},
        {"a value of the wrong type",
         "{\"kind\":\"outcome\",\"seq\":\"one\",\"job\":5,\"success\":true,\"log\":\"x\"}\n"
         "{\"kind\":\"printing\",\"job\":8}\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder. Files set aside by the case before would
        // otherwise be counted in the search for damaged ones, and its journal and snapshot would
        // be loaded too.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QFile damaged(file());
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(c.content);
        damaged.close();

        auto outbox = reopen();
        EXPECT_EQ(outbox->waiting(), c.kept);
        ASSERT_EQ(logged().size(), 1);
        EXPECT_TRUE(logged().first().startsWith("The outcome outbox was damaged")) << logged().first().toStdString();
        const QStringList aside = QDir(folder).entryList({QStringLiteral("outbox.jsonl.damaged-*")});
        ASSERT_EQ(aside.size(), 1);
        QFile kept(QDir(folder).filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // Compared byte for byte, so the load may not trim or rewrite the file on its way to the
        // new name.
        EXPECT_EQ(kept.readAll(), c.content) << "the damaged file is kept as it was";
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), c.kept) << "what was read is written back";
    }
}

// Two more outcomes than the bound are recorded, so jobs 1 and 2 fall out, job 3 becomes the front
// and the count stays at maxOutcomes. Each loss has its own line naming the job.
TEST_F(OutcomeOutboxTest, TheOutboxIsBoundedAndDropsTheOldestWithALine)
{
    // In memory: the bound is the same, and 500 writes to the disk would only make the test slow.
    auto outbox = std::make_unique<OutcomeOutbox>(QString());
    lines = std::make_unique<QSignalSpy>(outbox.get(), &OutcomeOutbox::logLine);
    outbox->open();
    for (int job = 1; job <= OutcomeOutbox::maxOutcomes + 2; ++job)
        outbox->record(job, false, QStringLiteral("x"), false, QStringLiteral("Job failed"));
    EXPECT_EQ(outbox->waiting(), OutcomeOutbox::maxOutcomes);
    EXPECT_EQ(outbox->front()->jobId, 3);
    EXPECT_EQ(logged(),
              (QStringList{"Too many outcomes are waiting for the server: the outcome of job 1 was dropped.",
                           "Too many outcomes are waiting for the server: the outcome of job 2 was dropped."}));
}

// An owed outcome belongs to a server and a credential together, while a printed job is remembered
// for the server alone. The cases share one folder and run in order: the same pairing must keep
// the outcome so that the next case has something to drop.
TEST_F(OutcomeOutboxTest, AnotherPairingsOutcomesAreDroppedNeverSent)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://a.example"), QStringLiteral("token-a"));
        outbox->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    }
    const struct {
        const char *name;
        QString server;
        QString token;
        int kept;
    } cases[] = {
        {"the same pairing", "https://a.example", "token-a", 1},
        {"another credential on the same server", "https://a.example", "token-b", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto outbox = reopen();
        outbox->adopt(c.server, c.token);
        EXPECT_EQ(outbox->waiting(), c.kept);
        if (c.kept == 0) {
            EXPECT_EQ(logged(), QStringList{"The outcome of job 1 was dropped: it belongs to an earlier pairing of "
                                            "this device and was not sent in time."});
        }
        // Paired again with the same server: the ticket on paper is never printed a second time.
        EXPECT_TRUE(outbox->recordAgain(1));
    }
    auto outbox = reopen();
    outbox->adopt(QStringLiteral("https://b.example"), QStringLiteral("token-b"));
    EXPECT_EQ(outbox->waiting(), 0);
    EXPECT_FALSE(outbox->recordAgain(1)) << "another server's jobs are other jobs";
}

// Both outboxes are alive at once on the same folder. The log checked is the second one's, because
// its reopen() replaced the spy, and it has to say that its outcomes will not reach the disk.
TEST_F(OutcomeOutboxTest, OnlyOneHolderWritesTheFileAnotherKeepsOutcomesInMemory)
{
    auto holder = reopen();
    holder->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    auto second = reopen();
    EXPECT_TRUE(holder->isDurable());
    EXPECT_FALSE(second->isDurable());
    EXPECT_EQ(logged(), QStringList{"Another bridge holds the outcome outbox: outcomes are kept in memory only."});
    second->record(2, true, std::nullopt, false, QStringLiteral("Printed job 2"));
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1) << "the holder's file is untouched";
    EXPECT_EQ(second->waitingNow(), 1) << "counted from the holder's file";
}

// A claim that never got to markPrinting is certain not to be on paper, so it comes back as
// unreachable instead of carrying the crash text. Before the restart the file counts three: job
// 41's outcome, job 42's printing mark and job 43's claim.
TEST_F(OutcomeOutboxTest, ClaimedJobsNotStartedWhenTheBridgeDiedAreHandedBackAtTheNextStart)
{
    {
        auto outbox = reopen();
        outbox->markClaimed({41, 42, 43});
        outbox->markPrinting(41);
        outbox->record(41, true, std::nullopt, false, QStringLiteral("Printed job 41"));
        outbox->markPrinting(42);
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 3);
    } // died while job 42 went out; job 43 never started

    auto outbox = reopen();
    QList<OwedOutcome> owed;
    // front() gives a copy, so the outcome kept in the list stays valid after remove() has taken
    // its original out of the outbox.
    while (const std::optional<OwedOutcome> next = outbox->front()) {
        owed << *next;
        outbox->remove(next->sequence);
    }
    ASSERT_EQ(owed.size(), 3);
    EXPECT_EQ(owed[0].jobId, 41);
    EXPECT_TRUE(owed[0].success);
    EXPECT_EQ(owed[1].jobId, 42);
    EXPECT_EQ(owed[1].error, QString("The bridge stopped while sending this ticket; it may have printed."));
    EXPECT_EQ(owed[2].jobId, 43);
    EXPECT_TRUE(owed[2].unreachable) << "handed back, so the server offers it again at once";
    EXPECT_FALSE(owed[2].success);
    EXPECT_FALSE(outbox->recordAgain(43)) << "a job handed back may print";

    // A drain that ended leaves what it did not start to the server's claim.
    outbox->markClaimed({44});
    // Released claims vanish without an outcome. Everything else was removed above and the refused
    // recordAgain added nothing, so the count on disk must be zero.
    outbox->releaseClaimed();
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 0);
}

namespace {

// Where a test that writes the files hundreds of times keeps them: memory when the system has it, so the
// disk's flushes do not set the pace.
QString scratchBase()
{
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

// Gives the first match in the list, as a copy, so the result does not depend on how long the list
// lives. An empty optional means that nothing is owed for the job.
std::optional<OwedOutcome> owedFor(const QList<OwedOutcome> &all, qint64 jobId)
{
    for (const OwedOutcome &outcome : all) {
        if (outcome.jobId == jobId)
            return outcome;
    }
    return std::nullopt;
}

// What the server would be told of a job, read from its owed outcome: nothing owed, safe to offer
// again, perhaps on paper, or printed.
enum class Became { nothing, handedBack, mayHavePrinted, printed };

// The order of the checks carries the meaning: success first, then the crash text, and whatever is
// left should be a hand-back. An ordinary failure such as a paper jam would also reach the last
// step, where the check on `unreachable` reports it.
Became whatBecameOf(const QList<OwedOutcome> &all, qint64 jobId)
{
    const std::optional<OwedOutcome> outcome = owedFor(all, jobId);
    if (!outcome)
        return Became::nothing;
    if (outcome->success)
        return Became::printed;
    if (outcome->error == OutcomeOutbox::crashError())
        return Became::mayHavePrinted;
    EXPECT_TRUE(outcome->unreachable) << "a job never started is handed back";
    return Became::handedBack;
}

} // namespace

// Saves one journal and replays each possible prefix of it, from no bytes to all, as a power cut
// might leave it. What becomes of the three jobs must follow from the whole records in that prefix
// alone.
TEST_F(OutcomeOutboxTest, AJournalCutAtAnyByteLosesNoFlushedMarkReadsNothingHalfWrittenAndPrintsNothingTwice)
{
    QTemporaryDir scratch(scratchBase() + QStringLiteral("/outbox-XXXXXX"));
    // Set before the first reopen(), because the outbox and the path helpers take the folder from
    // this member.
    folder = scratch.filePath(QStringLiteral("state"));
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("device-token"));
        const OutcomeOutbox::DrainId drain = outbox->beginDrain();
        outbox->markClaimed({41, 42, 43}, drain);
        EXPECT_TRUE(outbox->markPrinting(41, drain)->result());
        outbox->record(41, true, std::nullopt, false, QStringLiteral("Printed job 41"));
        EXPECT_TRUE(outbox->markPrinting(42, drain)->result());
    } // died while job 42 went out
    const QByteArray whole = contentOf(journal());
    const QByteArray snapshotBytes = contentOf(snapshot());
    // The records: the journal's header, three claims, printing 41, 41 printed, printing 42.
    QList<qsizetype> ends;
    // Holds the offset just past each newline, which is the length of the journal when it ends
    // after that record. The records are numbered from 0, so ends[0] closes the header and ends[4]
    // closes job 41's printing mark.
    for (qsizetype at = whole.indexOf('\n'); at >= 0; at = whole.indexOf('\n', at + 1))
        ends.append(at + 1);
    ASSERT_EQ(ends.size(), 7) << whole.toStdString();
    // A record counts once the cut includes its newline. With a cut one byte short of ends[4], job
    // 41 is still merely claimed and has to be handed back.
    const auto reached = [&ends](qsizetype cut, int record) { return cut >= ends[record]; };

    for (qsizetype cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        // Both files are put back for each cut, because a load writes the folder anew and the next
        // round must not see what this one left.
        write(snapshot(), snapshotBytes);
        write(journal(), whole.left(cut));

        auto outbox = reopen();
        // An empty journal and one that ends on a record boundary are whole as they stand. A cut
        // anywhere else leaves part of a record behind, which is dropped with one line.
        const bool torn = cut > 0 && !ends.contains(cut);
        EXPECT_EQ(logged().filter(QStringLiteral("cut short")).size(), torn ? 1 : 0)
            << logged().join('\n').toStdString();
        EXPECT_TRUE(logged().filter(QStringLiteral("damaged")).isEmpty()) << "a torn tail is no damage";
        const QList<OwedOutcome> all = outbox->owed();
        // Job 41: claimed, printing (flushed), printed (flushed). Never handed back once it may be on paper.
        const Became job41 = reached(cut, 5)   ? Became::printed
                             : reached(cut, 4) ? Became::mayHavePrinted
                             : reached(cut, 1) ? Became::handedBack
                                               : Became::nothing;
        EXPECT_EQ(whatBecameOf(all, 41), job41);
        const Became job42 = reached(cut, 6)   ? Became::mayHavePrinted
                             : reached(cut, 2) ? Became::handedBack
                                               : Became::nothing;
        EXPECT_EQ(whatBecameOf(all, 42), job42);
        EXPECT_EQ(whatBecameOf(all, 43), reached(cut, 3) ? Became::handedBack : Became::nothing);
        // The list in `all` was taken before this call. When the answer is true, job 41 is still
        // owed and is not added again, so the count below still equals the size of that list.
        EXPECT_EQ(outbox->recordAgain(41), reached(cut, 4))
            << "offered again, a job that may be on paper is not printed";
        EXPECT_EQ(outbox->waiting(), all.size());

        // What the load kept is whole on the disk: the next load reads the same and says nothing.
        outbox.reset();
        auto again = reopen();
        EXPECT_TRUE(logged().isEmpty()) << logged().join('\n').toStdString();
        EXPECT_EQ(again->waiting(), all.size());
    }
}

// The one-file form holds a printed job, an owed outcome and a printing mark. Two outcomes are
// owed from it, job 5's and the crash report for job 6, while job 4 lives on among the printed
// jobs.
TEST_F(OutcomeOutboxTest, TheOldOneFileOutboxIsCarriedOverAndSetAsideOnlyOnceTheNewFilesHoldIt)
{
    QDir().mkpath(folder);
    // The printed job's `at` is the fixture's starting `now` in milliseconds, so job 4 is brand
    // new by the test's clock and its day cannot have run out during the load.
    const QByteArray old =
        "{\"kind\":\"owner\",\"owner\":\"https://shop.example abc\"}\n"
        "{\"kind\":\"printed\",\"job\":4,\"at\":1772442000000,\"success\":true}\n"
        "{\"kind\":\"outcome\",\"seq\":3,\"job\":5,\"success\":true,\"unreachable\":false,\"log\":\"Printed job 5\"}\n"
        "{\"kind\":\"printing\",\"job\":6}\n";
    write(file(), old);
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 2) << "a reader without the lock reads the old file too";

    auto outbox = reopen();
    EXPECT_TRUE(logged().isEmpty()) << logged().join('\n').toStdString();
    EXPECT_EQ(outbox->waiting(), 2);
    EXPECT_TRUE(outbox->recordAgain(4)) << "the printed jobs came along";
    EXPECT_FALSE(QFileInfo::exists(file()));
    EXPECT_EQ(contentOf(file() + QStringLiteral(".carried-over")), old) << "kept as it was, beside the new files";
    // The recordAgain(4) above made job 4's outcome owed again, which brings the two carried over
    // to three.
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 3);
    outbox.reset();
    outbox = reopen();
    EXPECT_EQ(outbox->waiting(), 3) << "read once: the new files hold it";
    EXPECT_EQ(outbox->front()->jobId, 5);
}

// waitingIn may run while a bridge holds the folder, so it has to leave each file as it finds it,
// even where a holder would cut a torn tail or move a damaged file aside.
TEST_F(OutcomeOutboxTest, AReaderWithoutTheLockNeitherCutsNorMovesNorWrites)
{
    {
        auto outbox = reopen();
        outbox->record(7, true, std::nullopt, false, QStringLiteral("Printed job 7"));
        outbox->record(8, true, std::nullopt, false, QStringLiteral("Printed job 8"));
    }
    // Dropping the last five bytes tears job 8's record, the last one written, and leaves job 7's
    // whole.
    const QByteArray torn = contentOf(journal()).chopped(5);
    write(journal(), torn);
    const QStringList before = QDir(folder).entryList(QDir::Files);

    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1) << "the torn record is not read";
    EXPECT_EQ(contentOf(journal()), torn);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), before);

    // A damaged record before the tail: the holder moves the file aside, the reader only reads.
    QByteArray damaged = contentOf(journal());
    damaged[damaged.indexOf("Printed job 7") + 1] = 'X';
    // The newline closes the torn record and a well-framed one follows it, so the damage no longer
    // lies at the journal's end. That separates this state from a torn tail and makes the holder
    // move the file aside. Sequence 99 stands for no outcome recorded here.
    write(journal(), damaged + '\n' + OutcomeJournal::frame(R"({"kind":"removed","seq":99})"));
    // The count does not matter here. The call is made for its effect on the folder, which must be
    // none.
    OutcomeOutbox::waitingIn(folder);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), before);
    auto outbox = reopen();
    EXPECT_EQ(logged().filter(QStringLiteral("The outcome outbox was damaged")).size(), 1);
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("outbox.journal.damaged-*")}).size(), 1);
}

// A directory under the snapshot's name cannot be opened as a file. The outbox must set it aside,
// start afresh and still be durable, which the outcome of job 9 then proves on the disk.
TEST_F(OutcomeOutboxTest, AFileThatCannotBeReadIsMovedAsideNeverWrittenOver)
{
    QDir().mkpath(snapshot()); // opens for no one, root included
    auto outbox = reopen();
    EXPECT_TRUE(outbox->isDurable());
    EXPECT_EQ(logged().filter(QStringLiteral("could not be read; it was moved to")).size(), 1)
        << logged().join('\n').toStdString();
    // Searched with QDir::Dirs, because the thing moved aside is itself a directory.
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("outbox.snapshot.unreadable-*")}, QDir::Dirs).size(), 1);
    outbox->record(9, true, std::nullopt, false, QStringLiteral("Printed job 9"));
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1);
}

// A leftover claim yields to whatever else is known of its job. Job 51 is known as printed, job 52
// has a claim alone and job 53 has an outcome between two claims, so just 52 is handed back and 53
// appears once.
TEST_F(OutcomeOutboxTest, AClaimThatHasAnOutcomeOrAPrintedJobIsNeverHandedBack)
{
    {
        auto outbox = reopen();
        outbox->record(51, true, std::nullopt, false, QStringLiteral("Printed job 51"));
        outbox->remove(outbox->front()->sequence);
        // Offered again after its claim ran out: claimed, then found printed, its outcome sent again.
        outbox->markClaimed({51, 52});
        EXPECT_TRUE(outbox->recordAgain(51));
        outbox->remove(outbox->front()->sequence);
        outbox->markClaimed({53});
        outbox->record(53, true, std::nullopt, false, QStringLiteral("Printed job 53"));
        outbox->markClaimed({53}); // a second claim of the same job before the first drain ended
    }                              // died before the drain released its claims
    auto outbox = reopen();
    const QList<OwedOutcome> all = outbox->owed();
    EXPECT_EQ(whatBecameOf(all, 51), Became::nothing) << "printed: never handed back";
    EXPECT_EQ(whatBecameOf(all, 52), Became::handedBack);
    EXPECT_EQ(whatBecameOf(all, 53), Became::printed) << "its outcome, not a hand-back";
    EXPECT_EQ(all.size(), 2);
}

// The age of a printed job must follow the time that really passed, not a leap of the wall clock.
// Both clocks are under the test's control, so it can move them apart by years and then forward
// together.
TEST_F(OutcomeOutboxTest, AWallClockThatJumpsAheadForgetsNoPrintedJob)
{
    qint64 steady = 0;
    // Stands in for reopen(), which passes the wall clock alone. The third argument is the steady
    // clock in milliseconds, held by reference so that the test can advance it under a living
    // outbox.
    const auto make = [&] {
        auto outbox = std::make_unique<OutcomeOutbox>(
            folder, [this] { return now; }, [&steady] { return steady; });
        lines = std::make_unique<QSignalSpy>(outbox.get(), &OutcomeOutbox::logLine);
        outbox->open();
        return outbox;
    };
    auto outbox = make();
    now = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC); // a dead clock battery
    outbox->record(61, true, std::nullopt, false, QStringLiteral("Printed job 61"));
    outbox->remove(outbox->front()->sequence);
    // The network sets the clock right a minute later: six years ahead.
    steady += 60 * 1000;
    now = QDateTime(QDate(2026, 3, 2), QTime(9, 1), Qt::UTC);
    outbox->record(62, true, std::nullopt, false, QStringLiteral("Printed job 62"));
    outbox->remove(outbox->front()->sequence);
    EXPECT_TRUE(outbox->recordAgain(61)) << "printed a minute ago, not six years";
    outbox->remove(outbox->front()->sequence);
    // Let go before make() opens the folder again, or the new outbox would find it held and know
    // nothing of job 61.
    outbox.reset();
    outbox = make();
    EXPECT_TRUE(outbox->recordAgain(61)) << "and after a restart";
    outbox->remove(outbox->front()->sequence);

    // A real day later both are forgotten.
    steady += 25 * 3600 * 1000LL;
    now = now.addSecs(25 * 3600);
    outbox->record(63, true, std::nullopt, false, QStringLiteral("Printed job 63"));
    EXPECT_FALSE(outbox->recordAgain(61));
    EXPECT_FALSE(outbox->recordAgain(62));
}

// Two drains overlap, as when one runtime replaces another. Ending the first releases job 71 and
// must leave 72 and 73 claimed, so that a death right after still hands those two back.
TEST_F(OutcomeOutboxTest, ADrainsClaimsAreItsOwnAnotherDrainEndingLeavesThem)
{
    {
        auto outbox = reopen();
        const OutcomeOutbox::DrainId ending = outbox->beginDrain();
        const OutcomeOutbox::DrainId current = outbox->beginDrain();
        outbox->markClaimed({71}, ending);
        outbox->markClaimed({72, 73}, current);
        outbox->releaseClaimed(ending); // the replaced runtime's drain ends
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 2);
    } // died with the current drain's jobs claimed
    auto outbox = reopen();
    const QList<OwedOutcome> all = outbox->owed();
    EXPECT_EQ(whatBecameOf(all, 71), Became::nothing);
    EXPECT_EQ(whatBecameOf(all, 72), Became::handedBack);
    EXPECT_EQ(whatBecameOf(all, 73), Became::handedBack);
}

// open() may be called again on an outbox that failed to get the folder. While the holder lives,
// it changes nothing and repeats no line; once the holder is gone, the file's outcome and the one
// kept in memory are owed together.
TEST_F(OutcomeOutboxTest, ABusyLockIsTriedAgainAndWhatWasKeptInMemoryJoinsTheFile)
{
    auto holder = reopen();
    holder->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    auto second = reopen();
    EXPECT_FALSE(second->isDurable());
    EXPECT_EQ(second->notSavedReason(), QString("Outcomes are not being saved: another bridge holds the outcome "
                                                "outbox, so they are kept in memory only."));
    second->record(2, true, std::nullopt, false, QStringLiteral("Printed job 2"));
    second->open();
    EXPECT_FALSE(second->isDurable()) << "still held";
    EXPECT_EQ(logged().size(), 1) << "said once";

    holder.reset();
    second->open();
    EXPECT_TRUE(second->isDurable());
    EXPECT_FALSE(second->notSavedReason());
    EXPECT_EQ(second->waiting(), 2);
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 2) << "job 2's outcome reached the file";
    // The second outbox never recorded job 1 itself. It knows the job from the file it loaded when
    // it took over.
    EXPECT_TRUE(second->recordAgain(1));
}

// A printing mark must be on the disk before the ticket goes out, so a mark that cannot be written
// has to answer false. The file size limit makes the append fail without needing a full disk.
TEST_F(OutcomeOutboxTest, AJournalThatRefusesWritesStopsThePrintingMarkAndSaysSo)
{
    auto outbox = reopen();
    outbox->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    // No file of this process may grow past its size now: the journal's next append fails as on a full disk.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the outbox can handle.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = before;
    // The soft limit is set to the journal's present size, so an append of even one byte is
    // refused. The hard limit keeps its old value, which is what allows the soft one to be raised
    // again.
    tight.rlim_cur = rlim_t(QFileInfo(journal()).size());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const std::shared_ptr<CompletionState<bool>> saved = outbox->markPrinting(2);
    // Read while the limit still stands. Limit and signal handler are process-wide, so both are
    // put back before the assertions, which may leave the test early.
    const std::optional<QString> reason = outbox->notSavedReason();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(saved->isDone());
    EXPECT_FALSE(saved->result()) << "no byte may go out";
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->startsWith("Outcomes are not being saved: the outbox")) << reason->toStdString();
    EXPECT_FALSE(outbox->isDurable());
    EXPECT_EQ(logged().size(), 1);

    // Writable again: the next mark starts from a snapshot of what is in memory.
    EXPECT_TRUE(outbox->markPrinting(3)->result());
    EXPECT_TRUE(outbox->isDurable());
}

// Pairing again with a new credential drops job 82's claim but must keep job 81's printing mark,
// since that ticket may come out at any moment. When its outcome arrives it is logged as dropped,
// yet the job is still remembered as printed.
TEST_F(OutcomeOutboxTest, AJobStartedUnderAnEarlierPairingKeepsItsMarkButIsNotOwedWithTheNextOne)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("token-a"));
        const OutcomeOutbox::DrainId stuck = outbox->beginDrain();
        outbox->markClaimed({81, 82}, stuck);
        outbox->markPrinting(81, stuck);
        // Paired again while job 81 is stuck at its printer.
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1) << "the ticket going out keeps its mark";
        EXPECT_TRUE(outbox->mayBeSentWith(QStringLiteral("token-b")));
        EXPECT_FALSE(outbox->mayBeSentWith(QStringLiteral("token-a"))) << "the old client carries nothing now";

        outbox->record(81, true, std::nullopt, false, QStringLiteral("Printed job 81"));
        EXPECT_EQ(outbox->waiting(), 0) << "never sent with the new pairing's credential";
        EXPECT_EQ(logged().last(),
                  "The outcome of job 81 was dropped: it belongs to an earlier pairing of this device.");
    }
    auto outbox = reopen();
    EXPECT_EQ(outbox->waiting(), 0) << "no mark left to turn into a crash report";
    // The server is the same under both credentials, so the printed job still counts although its
    // outcome was never sent.
    EXPECT_TRUE(outbox->recordAgain(81)) << "offered again, the ticket on paper is not printed twice";
}

// With holdEnding the old pairing's outcomes stay owed beside the new one's instead of being
// dropped at adoption. Job 81 is recorded after B adopted the outbox and still goes to A, under
// whose drain it was claimed.
TEST_F(OutcomeOutboxTest, AnEndingPairingKeepsItsOutcomesApartFromTheNextPairingsUntilItIsReleased)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("token-a"));
        const OutcomeOutbox::DrainId old = outbox->beginDrain();
        outbox->record(80, false, QStringLiteral("Out of paper"), false, QStringLiteral("Job 80 failed"));
        outbox->markClaimed({81}, old);
        outbox->markPrinting(81, old);
        // A ends while job 81 still prints; B adopts the outbox meanwhile.
        outbox->holdEnding(QStringLiteral("token-a"));
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("token-b"));
        outbox->record(90, true, std::nullopt, false, QStringLiteral("Printed job 90"));
        outbox->record(81, true, std::nullopt, false, QStringLiteral("Printed job 81"));

        const auto jobsOf = [](const QList<OwedOutcome> &owed) {
            QList<qint64> jobs;
            for (const OwedOutcome &outcome : owed)
                jobs << outcome.jobId;
            return jobs;
        };
        EXPECT_EQ(jobsOf(outbox->owedWith(QStringLiteral("token-a"))), (QList<qint64>{80, 81}));
        EXPECT_EQ(jobsOf(outbox->owedWith(QStringLiteral("token-b"))), (QList<qint64>{90}));
        EXPECT_EQ(jobsOf(outbox->owed()), (QList<qint64>{90}));
        EXPECT_TRUE(logged().filter("dropped").isEmpty()) << logged().join('\n').toStdString();

        // The first of A's outcomes is job 80's. Settling it leaves job 81 alone with A, which is
        // why releaseEnding reports one outcome dropped and names that job.
        const OwedOutcome sent = outbox->owedWith(QStringLiteral("token-a")).first();
        EXPECT_TRUE(outbox->owes(sent.sequence));
        outbox->settle(sent);
        EXPECT_FALSE(outbox->owes(sent.sequence));
        EXPECT_EQ(outbox->releaseEnding(QStringLiteral("token-a"), QStringLiteral("not sent in time")), 1);
        EXPECT_EQ(logged().last(), "The outcome of job 81 was dropped: not sent in time.");
        EXPECT_TRUE(outbox->owedWith(QStringLiteral("token-a")).isEmpty());
        EXPECT_EQ(jobsOf(outbox->owedWith(QStringLiteral("token-b"))), (QList<qint64>{90})) << "B's are B's";
    }
    // On the disk the outbox is B's alone; A's ticket on paper stays among the printed jobs.
    auto outbox = reopen();
    EXPECT_EQ(outbox->waiting(), 1);
    EXPECT_TRUE(outbox->recordAgain(81));
}

// Each outbox numbers its outcomes by itself, so job 7's number in memory may equal job 1's in the
// file. When the late lock brings them together the numbers can change, and an acknowledgement
// already under way carries the old one.
TEST_F(OutcomeOutboxTest, TakingTheLockLateNeverLetsAnAcknowledgementInFlightRemoveAnotherJobsOutcome)
{
    auto holder = reopen();
    holder->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    auto second = reopen();
    second->record(7, true, std::nullopt, false, QStringLiteral("Printed job 7"));
    // Job 7's acknowledgement sets out while its outcome is numbered in memory only.
    const OwedOutcome inFlight = owed(*second).first();
    holder.reset();
    second->open(); // the file's outcomes and the memory's are numbered together now
    ASSERT_EQ(second->waiting(), 2);

    // settle() is given the whole outcome and not just a sequence number, so it can find job 7
    // under its new number. Removing by the old number alone could take job 1's outcome instead.
    second->settle(inFlight);
    ASSERT_EQ(second->waiting(), 1);
    EXPECT_EQ(owed(*second).first().jobId, 1) << "job 1's outcome stays owed";
    second.reset();
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1);
}

// A snapshot is read record by record, so a bad record is skipped and those after it still count.
// Jobs 1 and 3 lie on either side of the damage, and both must still be known.
TEST_F(OutcomeOutboxTest, OneDamagedRecordInASnapshotCostsOnlyItself)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("device-token"));
        for (qint64 job = 1; job <= 3; ++job)
            outbox->record(job, true, std::nullopt, false, QStringLiteral("Printed job %1").arg(job));
        outbox->compactIfDue(); // nothing due
    }
    {
        // Opened just for its effect on the files: the jobs must sit in the snapshot, not in the
        // journal, before the damage is done there.
        auto outbox = reopen(); // a load folds the journal into a fresh snapshot
    }
    QByteArray content = contentOf(snapshot());
    // One bit flipped inside job 2's printed record: its checksum no longer matches.
    const qsizetype at = content.indexOf("\"job\":2");
    ASSERT_GT(at, 0);
    // The text searched for has six characters before its digit, so at + 6 is the 2 of the job
    // number. The record stays readable JSON of the same length, and the checksum alone gives it
    // away.
    content[at + 6] = '9';
    write(snapshot(), content);

    auto outbox = reopen();
    EXPECT_TRUE(outbox->recordAgain(1)) << "the records before the damage still count";
    EXPECT_TRUE(outbox->recordAgain(3)) << "and so do those after it";
    const QStringList said = logged();
    EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                            [](const QString &line) { return line.startsWith("The outcome outbox was damaged"); }));
}

// With a digest on record a job matches when both id and bytes agree, so a server that uses an id
// again gets its new ticket printed. Without a digest the id is all there is, and it blocks
// whatever bytes arrive under it.
TEST_F(OutcomeOutboxTest, AJobIsKnownByItsIdAndItsBytesAndAnIdOnlyRecordStillGuardsItsId)
{
    const QByteArray first = OutcomeOutbox::jobDigest("ticket one");
    const QByteArray other = OutcomeOutbox::jobDigest("another ticket");
    {
        auto outbox = reopen();
        outbox->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"), first, 4);
        outbox->remove(owed(*outbox).first().sequence);
        // An earlier version's record: the id alone.
        outbox->record(2, true, std::nullopt, false, QStringLiteral("Printed job 2"));
        outbox->remove(owed(*outbox).first().sequence);
    }
    auto outbox = reopen();
    EXPECT_TRUE(outbox->recordAgain(1, first));
    EXPECT_FALSE(outbox->recordAgain(1, other)) << "the same id with other bytes is another job";
    EXPECT_TRUE(outbox->recordAgain(2, other)) << "an id kept without a digest guards the id";

    // A crash mid-ticket keeps the digest of the bytes that were going out.
    outbox->markPrinting(3, 0, other, 4);
    outbox.reset();
    outbox = reopen();
    EXPECT_TRUE(outbox->recordAgain(3, other));
    EXPECT_FALSE(outbox->recordAgain(3, first));
}

// Nothing is printed after the jump, so the sole danger is the date given to job 2 when the load
// turns its mark into an outcome. Dated a week ahead, it would make job 1 look more than a day old
// beside it.
TEST_F(OutcomeOutboxTest, AClockSetRightWhileTheBridgeWasDownNeverDatesASurvivorPastThePrintedJobs)
{
    {
        auto outbox = reopen();
        outbox->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
        outbox->markPrinting(2); // stopped mid-ticket
    }
    // The clock ran a week behind while the bridge ran; set right while it was down.
    now = now.addDays(7);
    auto outbox = reopen();
    EXPECT_TRUE(outbox->recordAgain(1)) << "job 1 is not forgotten because job 2 was dated by the new clock";
    EXPECT_TRUE(outbox->recordAgain(2));
}

// With the bound at 200, job 201 pushes out job 1 and the line says 1. Jobs 202 to 230 push out 29
// more in silence, so job 31 is the oldest still known.
TEST_F(OutcomeOutboxTest, PastItsBoundThePrintedJobsForgottenEarlyAreLoggedOnceAnHourWithACount)
{
    auto outbox = std::make_unique<OutcomeOutbox>(QString(), [this] { return now; });
    EXPECT_GE(OutcomeOutbox::maxPrintedJobs, 100000) << "a busy site's day";
    outbox->setPrintedBound(200);
    QSignalSpy spy(outbox.get(), &OutcomeOutbox::logLine);
    for (qint64 job = 1; job <= 230; ++job) {
        outbox->record(job, true, std::nullopt, false, QString());
        outbox->remove(owed(*outbox).first().sequence);
    }
    ASSERT_EQ(spy.size(), 1) << "one line, not one per job";
    EXPECT_TRUE(spy.first().at(0).toString().contains(" 1 of the oldest"))
        << spy.first().at(0).toString().toStdString();
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_FALSE(outbox->recordAgain(30));
    // One second past the hour. Job 900000 pushes out one more, and with the 29 not yet told the
    // next line says 30.
    now = now.addSecs(3601);
    outbox->record(900000, true, std::nullopt, false, QString());
    ASSERT_EQ(spy.size(), 2);
    EXPECT_TRUE(spy.last().at(0).toString().contains(" 30 of the oldest")) << spy.last().at(0).toString().toStdString();
}

namespace {

// Frames a hand-written record as the journal's own writer does, so a test can lay down files that
// the load accepts as whole.
QByteArray framed(const nlohmann::json &record)
{
    return OutcomeJournal::frame(QByteArray::fromStdString(record.dump()));
}

} // namespace

// A printed job as each earlier version wrote it: an id alone (before digests), with its digest and printer
// in a snapshot's record of its own, as "may have printed", and in the journal with its outcome or on its own.
// Each still guards its id (the id alone, or the id with those bytes), read as it is and after the next
// snapshot has packed it.
TEST_F(OutcomeOutboxTest, EveryEarlierFormOfAPrintedJobStillGuardsItsIdAndIsPackedByTheNextSnapshot)
{
    const std::string bytesPrinted = OutcomeOutbox::jobDigest("the ticket printed").toStdString();
    const QByteArray otherBytes = OutcomeOutbox::jobDigest("another ticket");
    // One minute before the fixture's clock, so none of these jobs can be forgotten for its age.
    const qint64 at = now.toMSecsSinceEpoch() - 60000;
    const std::string crash = OutcomeOutbox::crashError().toStdString();
    // Starts from an empty folder for each round, because opening an outbox replaces the earlier
    // records with packed ones.
    const auto writeEarlierFiles = [&] {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        // The end record counts what lies between it and the header: the owner and three printed
        // jobs make 4. The journal written next carries the same generation, 3, and so continues
        // this snapshot.
        write(snapshot(), framed({{"kind", "snapshot"}, {"generation", 3}}) +
                              framed({{"kind", "owner"}, {"owner", "https://shop.example 0123"}}) +
                              framed({{"kind", "printed"}, {"job", 1}, {"at", at}, {"success", true}}) +
                              framed({{"kind", "printed"},
                                      {"job", 2},
                                      {"at", at},
                                      {"success", true},
                                      {"digest", bytesPrinted},
                                      {"printer", 4}}) +
                              framed({{"kind", "printed"},
                                      {"job", 3},
                                      {"at", at},
                                      {"success", false},
                                      {"error", crash},
                                      {"digest", bytesPrinted}}) +
                              framed({{"kind", "end"}, {"records", 4}}));
        write(journal(),
              framed({{"kind", "journal"}, {"generation", 3}}) +
                  framed({{"kind", "outcome"},
                          {"seq", 7},
                          {"job", 4},
                          {"success", true},
                          {"unreachable", false},
                          {"log", "Printed job 4"},
                          {"digest", bytesPrinted},
                          {"printed_at", at},
                          {"printer", 4}}) +
                  framed({{"kind", "removed"}, {"seq", 7}}) +
                  framed({{"kind", "printed"}, {"job", 5}, {"at", at}, {"success", true}, {"digest", bytesPrinted}}));
    };
    // The first round asks the outbox that read the earlier forms itself. The second closes it and
    // asks another that has just the packed snapshot to go by, so both readings must give the same
    // answers.
    for (const bool packedFirst : {false, true}) {
        SCOPED_TRACE(packedFirst ? "after the next snapshot packed them" : "read as written");
        writeEarlierFiles();
        auto outbox = reopen();
        EXPECT_TRUE(logged().isEmpty()) << logged().join('\n').toStdString();
        if (packedFirst) {
            const QByteArray packed = contentOf(snapshot());
            EXPECT_TRUE(packed.contains("\"kind\":\"printed_jobs\""));
            EXPECT_FALSE(packed.contains("\"kind\":\"printed\"")) << "no record a job any more";
            outbox.reset();
            outbox = reopen();
        }
        // Job 4's outcome was removed in the journal and the others are printed records, so
        // nothing is owed until the recordAgain calls below.
        EXPECT_EQ(outbox->waiting(), 0);
        EXPECT_TRUE(outbox->recordAgain(1, otherBytes)) << "an id kept alone guards the id, whatever the bytes";
        for (const qint64 job : {2, 3, 4, 5}) {
            SCOPED_TRACE(job);
            EXPECT_FALSE(outbox->recordAgain(job, otherBytes)) << "the same id with other bytes prints";
            EXPECT_TRUE(outbox->recordAgain(job, QByteArray::fromStdString(bytesPrinted)));
        }
        // The five jobs were asked for in order of id, so index 0 is job 1, index 1 is job 2 and
        // index 2 is job 3. A size of five also shows that the refused calls with other bytes
        // added nothing.
        const QList<OwedOutcome> again = owed(*outbox);
        ASSERT_EQ(again.size(), 5);
        EXPECT_TRUE(again[0].success);
        EXPECT_FALSE(again[2].success) << "job 3 may have printed: told as failed, as before";
        EXPECT_EQ(again[2].error, OutcomeOutbox::crashError());
        EXPECT_EQ(again[1].digest.toStdString(), bytesPrinted) << "sent again with the digest it was kept with";
    }
}

// Thousands of printed jobs, packed 512 to a snapshot record: read back, each guards its own bytes; a damaged
// record costs only its own run of jobs; the bound and the day still hold for jobs read from the packed form.
TEST_F(OutcomeOutboxTest, PackedPrintedJobsGuardTheirBytesAndKeepTheBoundAndTheDay)
{
    constexpr qint64 jobs = 1300;
    // Job 1 is stamped 1300 minutes before `now`, which is 21 hours and 40 minutes and so within
    // its day. The last record, stamped 1301 minutes after `first`, falls exactly on `now`.
    const QDateTime first = now.addSecs(-60 * (jobs + 1));
    const auto bytesOf = [](qint64 job) { return OutcomeOutbox::jobDigest("ticket " + QByteArray::number(job)); };
    const QByteArray reprinted = OutcomeOutbox::jobDigest("job 100 under a server counting afresh");
    // Job j printed j minutes after `first` (job 7, 14, …: stopped mid-ticket); job 100 again at the end.
    QByteArray records = framed({{"kind", "journal"}, {"generation", 0}});
    // The extra round past `jobs` writes job 100 a second time with new bytes and the newest
    // stamp. It must replace the earlier record, which leaves 1300 jobs and not 1301.
    for (qint64 job = 1; job <= jobs + 1; ++job) {
        const qint64 id = job <= jobs ? job : 100;
        nlohmann::json record{{"kind", "printed"},
                              {"job", id},
                              {"at", first.addSecs(60 * job).toMSecsSinceEpoch()},
                              {"success", job % 7 != 0},
                              {"digest", (job <= jobs ? bytesOf(job) : reprinted).toStdString()}};
        // One job in five has no printer, so the packed form has to carry both kinds of record.
        if (job % 5 != 0)
            record["printer"] = job % 3;
        records += framed(record);
    }
    QDir().mkpath(folder);
    write(journal(), records);
    // The outbox returned here is destroyed at the end of the statement, which frees the folder
    // for the outboxes opened below.
    reopen(); // folds the journal into a packed snapshot
    const QByteArray packed = contentOf(snapshot());
    // 1300 jobs at 512 to a record make two full records and a third with 276.
    EXPECT_EQ(packed.count("\"kind\":\"printed_jobs\""), 3);
    EXPECT_LT(packed.size(), jobs * 40) << "a record a job took about 130 bytes";

    const auto bytesNow = [&](qint64 job) { return job == 100 ? reprinted : bytesOf(job); };
    // Asks twice: the job's own bytes give the answer returned, and the bytes of the next ticket
    // must be refused whether or not the job is still remembered. A true answer also makes the job
    // owed, so a call leaves a trace in the journal.
    const auto guarded = [&](OutcomeOutbox &outbox, qint64 job) {
        const bool same = outbox.recordAgain(job, bytesNow(job));
        EXPECT_FALSE(outbox.recordAgain(job, bytesOf(job + 1))) << "job " << job << " with other bytes";
        return same;
    };
    {
        auto outbox = reopen();
        for (qint64 job = 1; job <= jobs; ++job)
            EXPECT_TRUE(guarded(*outbox, job)) << "job " << job;
        EXPECT_FALSE(outbox->recordAgain(100, bytesOf(100))) << "job 100's earlier bytes were replaced";
        const QList<OwedOutcome> again = owed(*outbox);
        // The jobs were asked for in ascending order, so index 6 is job 7, written with success
        // false, and index 7 is job 8.
        EXPECT_EQ(again[6].error, OutcomeOutbox::crashError()) << "job 7 may have printed";
        EXPECT_TRUE(again[7].success);
    }

    // Each round loads the same packed snapshot under one changed condition, and `kept` says which
    // jobs must still be known afterwards.
    const struct {
        const char *name;
        int bound;
        int hoursLater;
        bool damageSecondRecord;
        std::function<bool(qint64)> kept;
    } cases[] = {
        // In stamp order: 1 to 513 but 100, then 514 to 1025, then 1026 to 1300 and 100.
        {"a damaged record costs only its own jobs", OutcomeOutbox::maxPrintedJobs, 0, true,
         [](qint64 job) { return job <= 513 || job > 1025; }},
        // The 300 oldest by stamp: 1 to 301 but 100, printed again last.
        {"past the bound the oldest go", 1000, 0, false, [](qint64 job) { return job > 301 || job == 100; }},
        // Three hours later a job prints: a day before it is 41 minutes after `first`, when job 41 printed.
        {"a day after, they go", OutcomeOutbox::maxPrintedJobs, 3, false, [](qint64 job) { return job >= 41; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray content = packed;
        if (c.damageSecondRecord) {
            // The search starts one character past the first match, so it lands on the second
            // record of packed jobs.
            const qsizetype second = content.indexOf("printed_jobs", content.indexOf("printed_jobs") + 1);
            ASSERT_GT(second, 0);
            const qsizetype inside = content.indexOf("\"jobs\":\"", second) + 100;
            // The letter is chosen to differ from the one in place, so the byte changes whatever
            // the packed text holds there.
            content[inside] = content[inside] == 'A' ? 'B' : 'A';
        }
        write(snapshot(), content);
        // The guarded() calls of the round before made jobs owed again, and the journal would
        // carry those into this round.
        QFile::remove(journal()); // what the last case owed
        const QDateTime before = now;
        now = now.addSecs(3600 * c.hoursLater);
        // Built by hand and not through reopen(), because the bound must be set before open() for
        // the load itself to forget the jobs past it.
        auto outbox = std::make_unique<OutcomeOutbox>(folder, [this] { return now; });
        lines = std::make_unique<QSignalSpy>(outbox.get(), &OutcomeOutbox::logLine);
        outbox->setPrintedBound(c.bound);
        outbox->open();
        // The new print falls three hours after `now`, so its day reaches back to 21 hours, or
        // 1260 minutes, before `now`. Since `first` is 1301 minutes back, that is minute 41: job
        // 40 is past its day and job 41, exactly a day old, is kept.
        if (c.hoursLater > 0)
            outbox->record(90000, true, std::nullopt, false, QStringLiteral("Printed job 90000"), bytesOf(90000));
        // The jobs are picked at the edges: 40 and 41 for the day, 301 and 302 for the bound, 513
        // and 514 then 1025 and 1026 for the packed records, with job 100 for its second printing.
        for (const qint64 job : {qint64(1), qint64(40), qint64(41), qint64(100), qint64(301), qint64(302), qint64(513),
                                 qint64(514), qint64(1025), qint64(1026), jobs})
            EXPECT_EQ(guarded(*outbox, job), c.kept(job)) << "job " << job;
        const QStringList said = logged();
        EXPECT_EQ(std::any_of(said.begin(), said.end(),
                              [](const QString &line) { return line.startsWith("The outcome outbox was damaged"); }),
                  c.damageSecondRecord);
        EXPECT_EQ(std::any_of(said.begin(), said.end(),
                              [](const QString &line) { return line.contains(" 300 of the oldest were forgotten"); }),
                  c.bound == 1000);
        outbox.reset();
        now = before;
    }
}

// Outcomes are written at once and flushed in groups. Job 1's flush is under way when jobs 2 and 3
// are written, so those two must wait for the next one and share its result, here a failure.
TEST_F(OutcomeOutboxTest, OutcomesWrittenWhileAFlushRunsShareTheNextAndAFailedOneSaysSoForEachOfThem)
{
    auto outbox = reopen();
    // Flushes end when the test says, as a slow disk's would.
    std::vector<std::function<void(int)>> flushes;
    // Keeps the callback instead of calling it, so a flush stays open until endFlush() ends it.
    // The first argument is not needed for that.
    outbox->setFlusher([&flushes](int, std::function<void(int)> done) { flushes.push_back(std::move(done)); });
    const auto endFlush = [&flushes](int error) {
        // The callback is moved out and erased before it is called, because it may start the next
        // flush and add to this same vector while it runs. The value passed is 0 for success or an
        // errno code.
        auto done = std::move(flushes.front());
        flushes.erase(flushes.begin());
        done(error);
    };
    // whenSaved gives a state to wait on while the outcome's flush is pending and a null pointer
    // once there is nothing left to wait for.
    const auto saving = [&outbox](int index) { return outbox->whenSaved(outbox->owed().at(index).sequence); };

    EXPECT_TRUE(outbox->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1")));
    outbox->record(2, true, std::nullopt, false, QStringLiteral("Printed job 2"));
    outbox->record(3, false, QStringLiteral("Paper jam"), false, QStringLiteral("Job 3 failed: Paper jam"));
    ASSERT_EQ(flushes.size(), 1u) << "one flush at a time";
    const std::shared_ptr<CompletionState<bool>> first = saving(0);
    const std::shared_ptr<CompletionState<bool>> second = saving(1);
    const std::shared_ptr<CompletionState<bool>> third = saving(2);
    ASSERT_TRUE(first && second && third) << "none may be sent yet";

    endFlush(0);
    EXPECT_TRUE(first->isDone() && first->result());
    EXPECT_FALSE(saving(0)) << "on the disk: it may be sent";
    EXPECT_FALSE(second->isDone());
    ASSERT_EQ(flushes.size(), 1u) << "the two written meanwhile share the next flush";

    endFlush(EIO);
    for (const auto &failed : {second, third}) {
        ASSERT_TRUE(failed->isDone());
        EXPECT_FALSE(failed->result());
    }
    // A failed flush is not tried again by itself. The outcomes stay in memory until a snapshot
    // writes them.
    EXPECT_TRUE(flushes.empty());
    const std::optional<QString> reason = outbox->notSavedReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->startsWith("Outcomes are not being saved: the outbox journal could not be flushed"))
        << reason->toStdString();
    // Kept in memory and still owed; the next snapshot saves them from there.
    ASSERT_EQ(outbox->waiting(), 3);
    EXPECT_FALSE(saving(1) || saving(2)) << "their flush has ended: they may be sent";
    // After the failed flush a snapshot is due, so this call writes one from memory. That makes
    // the outbox durable again and puts all three outcomes on the disk.
    outbox->compactIfDue();
    EXPECT_TRUE(outbox->isDurable());
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 3);
}
