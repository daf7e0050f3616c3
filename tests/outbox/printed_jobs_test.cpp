#include "bridge/outbox/printed_jobs.h"

#include <gtest/gtest.h>

#include <limits>
#include <list>
#include <random>
#include <unordered_map>

namespace {

// What the index stands in for, built from standard parts: a list oldest first, one entry a job id, and a map
// from each id to its entry.
struct ReferenceList {
    std::list<PrintedJob> jobs;
    std::unordered_map<qint64, std::list<PrintedJob>::iterator> byId;

    void add(const PrintedJob &job)
    {
        if (const auto kept = byId.find(job.jobId); kept != byId.end())
            jobs.erase(kept->second);
        byId[job.jobId] = jobs.insert(jobs.end(), job);
    }
    void popFront()
    {
        byId.erase(jobs.front().jobId);
        jobs.pop_front();
    }
    const PrintedJob *find(qint64 jobId) const
    {
        const auto kept = byId.find(jobId);
        return kept == byId.end() ? nullptr : &*kept->second;
    }
};

void expectSame(const PrintedJobs &indexed, const ReferenceList &reference)
{
    ASSERT_EQ(indexed.size(), qsizetype(reference.jobs.size()));
    auto next = reference.jobs.begin();
    indexed.forEach([&](const PrintedJob &job) {
        ASSERT_NE(next, reference.jobs.end());
        EXPECT_EQ(job.jobId, next->jobId) << "in the order they joined";
        EXPECT_EQ(job.atMs, next->atMs);
        ++next;
    });
    EXPECT_EQ(next, reference.jobs.end());
}

} // namespace

// Busy days in fast motion: ids handed out in order, ids reused, extreme ids, jobs forgotten from the front by
// count and by age, the table growing to tens of thousands and shrinking back. After each step the index
// finds exactly what the reference list finds, with the same stamp, and keeps the same order.
TEST(PrintedJobsTest, TheIndexFindsWhatAListWouldThroughBusyDays)
{
    PrintedJobs indexed;
    ReferenceList reference;
    std::mt19937_64 random(32);
    const qint64 extremes[] = {0, -1, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
    qint64 nextId = 1;
    qint64 clock = 1772442000000;
    const auto pickId = [&]() -> qint64 {
        const auto roll = random() % 100;
        if (roll < 60)
            return nextId++;
        if (roll < 95)
            return qint64(random() % quint64(nextId)) + 1; // offered again, or a server counting afresh
        return extremes[random() % std::size(extremes)];
    };
    for (int phase = 0; phase < 4; ++phase) {
        // Grow: phases 0 and 2 build up to ~20,000 jobs, 1 and 3 forget most of them again.
        const bool growing = phase % 2 == 0;
        for (int step = 0; step < 25000; ++step) {
            const auto roll = random() % 100;
            if (roll < (growing ? 90 : 30)) {
                PrintedJob job;
                job.jobId = pickId();
                // Now and then one stamped out of order (a survivor of a crash dated by the disk).
                job.atMs = (clock += 7) - (roll % 10 == 0 ? 5000 : 0);
                indexed.add(job);
                reference.add(job);
            } else if (roll < (growing ? 95 : 70)) {
                const qsizetype count = qsizetype(random() % 40);
                const qsizetype forgotten = indexed.forgetOldest(count);
                EXPECT_EQ(forgotten, std::min(count, qsizetype(reference.jobs.size())));
                for (qsizetype dropped = 0; dropped < forgotten; ++dropped)
                    reference.popFront();
            } else {
                const qint64 oldest = clock - (growing ? 400000 : 0) - qint64(random() % 100000);
                qsizetype expected = 0;
                while (!reference.jobs.empty() && reference.jobs.front().atMs < oldest) {
                    reference.popFront();
                    ++expected;
                }
                EXPECT_EQ(indexed.forgetOlderThan(oldest), expected);
            }
            for (int probe = 0; probe < 3; ++probe) {
                const qint64 id = probe == 0 ? pickId() : qint64(random() % quint64(nextId + 10));
                const PrintedJob *found = indexed.find(id);
                const PrintedJob *expected = reference.find(id);
                ASSERT_EQ(found != nullptr, expected != nullptr) << "job " << id << " at step " << step;
                if (found) {
                    EXPECT_EQ(found->atMs, expected->atMs) << "the job recorded last under the id";
                }
            }
        }
        expectSame(indexed, reference);
        if (HasFatalFailure())
            return;
    }
    indexed.clear();
    EXPECT_TRUE(indexed.isEmpty());
    EXPECT_EQ(indexed.find(1), nullptr);
    EXPECT_FALSE(indexed.newestAtMs());
}

// One id recorded again and again (a server offering the same job for ever) keeps one job and no pile of
// replaced ones: the others still come and go in order.
TEST(PrintedJobsTest, OneIdRecordedAgainAndAgainKeepsOneJob)
{
    PrintedJobs jobs;
    PrintedJob other;
    other.jobId = 1;
    jobs.add(other);
    for (qint64 again = 0; again < 100000; ++again) {
        PrintedJob job;
        job.jobId = 7;
        job.atMs = again;
        jobs.add(job);
    }
    EXPECT_EQ(jobs.size(), 2);
    ASSERT_NE(jobs.find(7), nullptr);
    EXPECT_EQ(jobs.find(7)->atMs, 99999);
    EXPECT_EQ(jobs.forgetOldest(1), 1);
    EXPECT_EQ(jobs.find(1), nullptr) << "job 1 was the oldest";
    EXPECT_NE(jobs.find(7), nullptr);
}

// The digest is kept as the 16 bytes jobDigest's text stands for; a digest of another form still tells its own
// bytes from others, and an unknown one on either side guards the id alone.
TEST(PrintedJobsTest, ADigestIsKeptAsItsBytesAndStillTellsJobsApart)
{
    const struct {
        const char *kept;
        const char *offered;
        bool same;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", true},
        {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", true},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcde0", false},
        {"0123456789abcdef0123456789abcdef", "", true},
        {"", "0123456789abcdef0123456789abcdef", true},
        {"not a hex digest", "not a hex digest", true},
        {"not a hex digest", "not a hex digesT", false},
        {"zz23456789abcdef0123456789abcdef", "0023456789abcdef0123456789abcdef", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kept) + " / " + c.offered);
        PrintedJob job;
        job.setDigest(c.kept);
        EXPECT_EQ(job.isSameJob(c.offered), c.same);
    }
    PrintedJob job;
    job.setDigest("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(job.digestText(), QByteArray("0123456789abcdef0123456789abcdef")) << "written back as it was read";
}
