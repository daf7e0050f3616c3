/*
 * Checks a journal of print outcomes that the bridge still owes the server, kept as JSON lines in
 * a folder and read back after a restart. A job goes through markClaimed(), markPrinting() and
 * record(); its outcome then waits at front() until remove() takes it out by sequence number.
 * Opening the folder again turns a job left halfway into an owed outcome, and recordAgain() tells
 * whether a job handed out again is to be reported rather than printed. The tests end an outbox by
 * destroying it, which frees the file for the next one on the same folder.
 */
#include "bridge/services/outcome_outbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Holds the folder and the clock that successive outboxes share, so that one test can play several
// runs of the bridge. There is a single spy: after a second reopen(), logged() shows the lines of
// the newest outbox and no longer those of the one before.
class OutcomeOutboxTest : public ::testing::Test {
protected:
    // A fresh outbox on the same folder, as a restarted bridge makes it.
    std::unique_ptr<OutcomeOutbox> reopen()
    {
        // The clock reads the fixture's now at the time of the call, so a test can move time on
        // under an open outbox.
        auto outbox = std::make_unique<OutcomeOutbox>(folder, [this] { return now; });
        // The spy is attached before open(), because open() itself logs, for instance about a
        // damaged file or a second holder. Attached later, it would miss those lines.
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

    QTemporaryDir dir;
    // Neither part of this path exists at first, so the outbox has to make the folder itself. It
    // is built from dir and must stay declared after it.
    QString folder = dir.filePath(QStringLiteral("state/quillbeam"));
    QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    std::unique_ptr<QSignalSpy> lines;
};

} // namespace

TEST_F(OutcomeOutboxTest, OutcomesOutliveARestartInOrderAndOnlyItsOwnerCanReadThem)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://shop.example"), QStringLiteral("secret-device-token"));
        outbox->record(7, true, std::nullopt, false, QStringLiteral("Printed job 7"));
        outbox->record(8, false, QStringLiteral("Paper jam"), false, QStringLiteral("Job 8 failed: Paper jam"));
        outbox->record(9, false, QStringLiteral("Printer unreachable from this device."), true,
                       QStringLiteral("Job 9"));
        // Takes out job 7, the oldest, as if the server had been told. Jobs 8 and 9 are left for
        // the next run.
        outbox->remove(outbox->front()->sequence);
        EXPECT_EQ(outbox->waiting(), 2);
    }
    // In Qt's permission flags 0x0070 covers the group and 0x0007 everybody else, so a result of 0
    // means that neither has any right here.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "the folder is its owner's only";
    EXPECT_EQ(QFileInfo(file()).permissions() & 0x0077, 0) << "the file is its owner's only";
    QFile raw(file());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("secret-device-token")) << "no credential on disk";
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
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(OutcomeOutboxTest, AJobThatWasPrintingWhenTheBridgeDiedIsReportedFailedAndNeverPrintedAgain)
{
    {
        auto outbox = reopen();
        // markPrinting() with no record() after it leaves the job open in the file. The next
        // open() can't know whether paper came out, so it settles the job as failed with a message
        // that says so.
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
    outbox->remove(owed.sequence);

    // Handed out again: its outcome is sent again instead of a second ticket.
    EXPECT_TRUE(outbox->recordAgain(21));
    // The outcome was removed above, yet its error text comes back word for word: remove() ends
    // the debt but not the memory of the job.
    EXPECT_EQ(outbox->front()->error, QString("The bridge stopped while sending this ticket; it may have printed."));
    EXPECT_FALSE(outbox->recordAgain(22)) << "a job never started may print";
}

TEST_F(OutcomeOutboxTest, PrintedJobsAreRememberedForADayAndAreNeverOwedTwice)
{
    auto outbox = reopen();
    outbox->record(31, true, std::nullopt, false, QStringLiteral("Printed job 31"));
    outbox->record(32, false, QStringLiteral("Paper jam"), false, QStringLiteral("Job 32 failed: Paper jam"));
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_EQ(outbox->waiting(), 2) << "still owed: not added twice";
    EXPECT_FALSE(outbox->recordAgain(32)) << "a failed job was not printed";
    // Job 31 is at the front, so one outcome is left. Recording 31 again puts it behind 32 and
    // makes two.
    outbox->remove(outbox->front()->sequence);
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_EQ(outbox->waiting(), 2) << "32's outcome and 31's again";

    // 25 hours is just past the day for which a printed job is remembered. Job 31 was printed
    // before the jump and job 33 after it, so only 33 is still within its day.
    now = now.addSecs(25 * 3600);
    outbox->record(33, true, std::nullopt, false, QStringLiteral("Printed job 33"));
    // The old outbox must be gone before reopen() runs. A plain assignment would build the new one
    // while the old one still held the file, and the new one would then keep its outcomes in
    // memory only.
    outbox.reset();
    outbox = reopen();
    EXPECT_FALSE(outbox->recordAgain(34));
    EXPECT_TRUE(outbox->recordAgain(33));
    // The three are 32, 31 and 33. Job 33 is still owed, so recording it again added nothing.
    EXPECT_EQ(outbox->waiting(), 3);
    // Job 31's day is over, but its outcome is still owed: never printed again while it is.
    EXPECT_TRUE(outbox->recordAgain(31));
    EXPECT_EQ(outbox->waiting(), 3);
    // Once the queue is empty, the age of a printed job alone decides whether it is still known.
    while (outbox->front())
        outbox->remove(outbox->front()->sequence);
    EXPECT_FALSE(outbox->recordAgain(31)) << "a day after, once told, it is forgotten";
    EXPECT_TRUE(outbox->recordAgain(33));
}

TEST_F(OutcomeOutboxTest, ADamagedFileIsMovedAsideAndWhatCouldBeReadIsKept)
{
    QDir().mkpath(folder);
    // The count in kept is of outcomes owed after opening, not of lines read. In the last case the
    // first line is rejected because its seq is text, while the printing line is sound and becomes
    // a failed outcome for job 8, which gives 1.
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
        // Starts from an empty folder, so that the search for files moved aside finds this case's
        // file and not one from an earlier case.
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
        EXPECT_EQ(kept.readAll(), c.content) << "the damaged file is kept as it was";
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), c.kept) << "what was read is written back";
    }
}

TEST_F(OutcomeOutboxTest, TheOutboxIsBoundedAndDropsTheOldestWithALine)
{
    // In memory: the bound is the same, and 500 writes to the disk would only make the test slow.
    auto outbox = std::make_unique<OutcomeOutbox>(QString());
    // reopen() is not used here, so the spy is attached by hand, again before open().
    lines = std::make_unique<QSignalSpy>(outbox.get(), &OutcomeOutbox::logLine);
    outbox->open();
    // Two more than the bound: the last two calls push out jobs 1 and 2, which leaves job 3 at the
    // front.
    for (int job = 1; job <= OutcomeOutbox::maxOutcomes + 2; ++job)
        outbox->record(job, false, QStringLiteral("x"), false, QStringLiteral("Job failed"));
    EXPECT_EQ(outbox->waiting(), OutcomeOutbox::maxOutcomes);
    EXPECT_EQ(outbox->front()->jobId, 3);
    EXPECT_EQ(logged(),
              (QStringList{"Too many outcomes are waiting for the server: the outcome of job 1 was dropped.",
                           "Too many outcomes are waiting for the server: the outcome of job 2 was dropped."}));
}

TEST_F(OutcomeOutboxTest, AnotherPairingsOutcomesAreDroppedNeverSent)
{
    {
        auto outbox = reopen();
        outbox->adopt(QStringLiteral("https://a.example"), QStringLiteral("token-a"));
        outbox->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    }
    // The order matters, since the cases share one file. The matching pairing goes first and must
    // leave the outcome in place; the other credential then drops it for good.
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
        EXPECT_EQ(logged().size(), c.kept == 0 ? 1 : 0);
        // The result counts only where nothing was kept. With the same pairing, job 1 is still
        // known and recordAgain() may say yes.
        EXPECT_FALSE(outbox->recordAgain(1) && c.kept == 0) << "the printed jobs were another device's";
    }
    auto outbox = reopen();
    outbox->adopt(QStringLiteral("https://b.example"), QStringLiteral("token-b"));
    EXPECT_EQ(outbox->waiting(), 0);
}

TEST_F(OutcomeOutboxTest, OnlyOneHolderWritesTheFileAnotherKeepsOutcomesInMemory)
{
    auto holder = reopen();
    holder->record(1, true, std::nullopt, false, QStringLiteral("Printed job 1"));
    // Both outboxes are alive at once, so the second finds the file taken. The spy now listens to
    // the second one, whose line is checked below.
    auto second = reopen();
    EXPECT_TRUE(holder->isDurable());
    EXPECT_FALSE(second->isDurable());
    EXPECT_EQ(logged(), QStringList{"Another bridge holds the outcome outbox: outcomes are kept in memory only."});
    second->record(2, true, std::nullopt, false, QStringLiteral("Printed job 2"));
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 1) << "the holder's file is untouched";
    EXPECT_EQ(second->waitingNow(), 1) << "counted from the holder's file";
}

TEST_F(OutcomeOutboxTest, ClaimedJobsNotStartedWhenTheBridgeDiedAreHandedBackAtTheNextStart)
{
    {
        auto outbox = reopen();
        // The three jobs are left in three states: 41 finished, 42 going out and 43 claimed but
        // not begun. Each of them counts as one in the file, hence the 3 below.
        outbox->markClaimed({41, 42, 43});
        outbox->markPrinting(41);
        outbox->record(41, true, std::nullopt, false, QStringLiteral("Printed job 41"));
        outbox->markPrinting(42);
        EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 3);
    } // died while job 42 went out; job 43 never started

    auto outbox = reopen();
    QList<OwedOutcome> owed;
    // The outcome is copied out before remove() is called, so the list stays valid after the queue
    // is emptied.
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
    // Without this call job 44 would stay claimed in the file, and the next start would hand it
    // back as an owed outcome.
    outbox->releaseClaimed();
    EXPECT_EQ(OutcomeOutbox::waitingIn(folder), 0);
}
