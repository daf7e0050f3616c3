#include "printed_jobs.h"

#include <QCryptographicHash>

#include <algorithm>
#include <bit>
#include <limits>

namespace {

bool isHexDigest(const QByteArray &text)
{
    return text.size() == 2 * qsizetype(std::tuple_size_v<PrintedJob::Digest>) &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The smallest table (a power of two, at least 16 slots) that holds `jobs` at most three quarters full, with
// room to grow: twice as many.
std::size_t capacityFor(qsizetype jobs)
{
    return std::bit_ceil(std::max<std::size_t>(16, (std::size_t(jobs) * 2 * 4 + 2) / 3));
}

} // namespace

std::optional<PrintedJob::Digest> PrintedJob::digestOf(const QByteArray &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QByteArray bytes =
        isHexDigest(text) ? QByteArray::fromHex(text) : QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    Digest digest;
    std::copy_n(bytes.constData(), digest.size(), digest.begin());
    return digest;
}

QByteArray PrintedJob::digestText(const Digest &digest)
{
    return QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size())).toHex();
}

void PrintedJob::setDigest(const QByteArray &text)
{
    const std::optional<Digest> kept = digestOf(text);
    hasDigest = kept.has_value();
    digest = kept.value_or(Digest{});
}

bool PrintedJob::isSameJob(const QByteArray &offered) const
{
    if (!hasDigest || offered.isEmpty())
        return true;
    return digestOf(offered) == digest;
}

void PrintedJobs::add(const PrintedJob &job)
{
    if ((std::size_t(live_) + 1) * 4 > slots_.size() * 3)
        rebuild(capacityFor(live_ + 1));
    else if (firstNumber_ + qint64(jobs_.size()) - base_ + 1 >= qint64(std::numeric_limits<quint32>::max()))
        rebuild(slots_.size()); // numbers run past what a slot holds (after four billion jobs)
    const qint64 number = firstNumber_ + qint64(jobs_.size());
    const auto [slot, found] = probe(job.jobId);
    if (found)
        ++replaced_;
    else
        ++live_;
    jobs_.push_back(job);
    slots_[slot] = quint32(number - base_ + 1);
    newestAtMs_ = std::max(newestAtMs_.value_or(job.atMs), job.atMs);
    // Replaced jobs wait for the front; a flood of one id recorded again and again is dropped sooner.
    if (replaced_ > std::max<qsizetype>(1024, live_))
        rebuild(slots_.size());
}

const PrintedJob *PrintedJobs::find(qint64 jobId) const
{
    if (live_ == 0)
        return nullptr;
    const auto [slot, found] = probe(jobId);
    return found ? &jobIn(slots_[slot]) : nullptr;
}

void PrintedJobs::clear()
{
    *this = PrintedJobs();
}

void PrintedJobs::shift(qint64 byMs)
{
    for (PrintedJob &job : jobs_)
        job.atMs += byMs;
    if (newestAtMs_)
        *newestAtMs_ += byMs;
}

qsizetype PrintedJobs::forgetOlderThan(qint64 oldestMs)
{
    const qsizetype before = live_;
    while (!jobs_.empty() && (!isLive(0) || jobs_.front().atMs < oldestMs))
        popFront();
    return before - live_;
}

qsizetype PrintedJobs::forgetOldest(qsizetype count)
{
    const qsizetype before = live_;
    while (!jobs_.empty() && before - live_ < count)
        popFront();
    // What a replaced job left at the front goes with it.
    while (!jobs_.empty() && !isLive(0))
        popFront();
    return before - live_;
}

std::size_t PrintedJobs::homeOf(qint64 jobId) const
{
    // Fibonacci hashing: consecutive ids (as servers hand them out) spread over the whole table.
    const int bits = std::countr_zero(slots_.size());
    return std::size_t((quint64(jobId) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

std::pair<std::size_t, bool> PrintedJobs::probe(qint64 jobId) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = homeOf(jobId);; slot = (slot + 1) & mask) {
        if (slots_[slot] == 0)
            return {slot, false};
        if (jobIn(slots_[slot]).jobId == jobId)
            return {slot, true};
    }
}

bool PrintedJobs::isLive(std::size_t at) const
{
    if (live_ == 0)
        return false;
    const auto [slot, found] = probe(jobs_[at].jobId);
    return found && base_ + slots_[slot] - 1 == firstNumber_ + qint64(at);
}

void PrintedJobs::popFront()
{
    const auto [slot, found] = probe(jobs_.front().jobId);
    if (found && base_ + slots_[slot] - 1 == firstNumber_) {
        eraseSlot(slot);
        --live_;
    } else {
        --replaced_;
    }
    jobs_.pop_front();
    ++firstNumber_;
    if (live_ == 0)
        clear();
    else if (slots_.size() > 64 && std::size_t(live_) * 16 < slots_.size())
        rebuild(capacityFor(live_));
}

void PrintedJobs::eraseSlot(std::size_t hole)
{
    // Backward-shift deletion: each entry after the hole that may move into it does, so every probe still
    // reaches its entry before an empty slot.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = homeOf(jobIn(slots_[next]).jobId);
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = 0;
}

void PrintedJobs::rebuild(std::size_t capacity)
{
    // In place: a copy of a busy day's jobs would cost MBs for a moment and leave the heap with a hole that size.
    if (replaced_ > 0) {
        std::size_t kept = 0;
        for (std::size_t at = 0; at < jobs_.size(); ++at) {
            if (isLive(at))
                jobs_[kept++] = jobs_[at];
        }
        jobs_.resize(kept);
        replaced_ = 0;
    }
    base_ = firstNumber_;
    slots_.assign(capacity, 0);
    slots_.shrink_to_fit();
    for (std::size_t at = 0; at < jobs_.size(); ++at)
        slots_[probe(jobs_[at].jobId).first] = quint32(at + 1);
}
