#pragma once

#include "bridge/core/scheduler.h"

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// The jobs waiting for each printer, one lane per printer address. Jobs of one lane go out one at a time in
// the order they were queued, so a printer never has two connections of this bridge at once and its
// tickets keep the server's order; lanes do not wait for each other, so a jammed printer holds only its
// own. `Job` carries `std::optional<qint64> id` and `Instant queuedAt`. Bookkeeping only: the runtime
// prints.
template<typename Job>
class PrintLanes {
public:
    // The longest a job may wait in its lane. The server's claim on a pulled job lasts a while (two minutes
    // on the reference server) and the bridge cannot know how long: well inside it, a job that still
    // waits goes back to the server, so it can be offered again before the claim runs out.
    static constexpr Duration waitBound = std::chrono::seconds(45);
    // A printer whose lane holds this many jobs is left out of the next pull: the server keeps its further
    // jobs until the lane has room.
    static constexpr int laneDepthLimit = 5;

    // A job with this id is waiting or printing.
    bool holds(qint64 id) const
    {
        for (const Lane &lane : lanes_) {
            if (lane.printing && lane.printing->id == id)
                return true;
            for (const Job &job : lane.waiting) {
                if (job.id == id)
                    return true;
            }
        }
        return false;
    }

    // Queues a job at the end of its lane.
    void enqueue(const QString &address, Job job) { lanes_[address].waiting.append(std::move(job)); }

    // The next job of the lane, which counts as printing until `finished`; none when the lane is busy or
    // has nothing waiting.
    std::optional<Job> takeNext(const QString &address)
    {
        const auto found = lanes_.find(address);
        if (found == lanes_.end() || found->printing || found->waiting.isEmpty())
            return std::nullopt;
        found->printing = found->waiting.takeFirst();
        return found->printing;
    }

    void finished(const QString &address)
    {
        const auto found = lanes_.find(address);
        if (found == lanes_.end())
            return;
        found->printing.reset();
        if (found->waiting.isEmpty())
            lanes_.erase(found);
    }

    // Takes every waiting job of the lane, in order.
    QList<Job> takeWaiting(const QString &address)
    {
        const auto found = lanes_.find(address);
        if (found == lanes_.end())
            return {};
        QList<Job> taken = std::exchange(found->waiting, {});
        if (!found->printing)
            lanes_.erase(found);
        return taken;
    }

    // Takes every waiting job of every lane.
    QList<Job> takeAllWaiting()
    {
        QList<Job> taken;
        for (const QString &address : lanes_.keys())
            taken += takeWaiting(address);
        return taken;
    }

    // When the lane's oldest waiting job reaches the wait bound; none when nothing waits.
    std::optional<Instant> deadline(const QString &address) const
    {
        const auto found = lanes_.constFind(address);
        if (found == lanes_.cend() || found->waiting.isEmpty())
            return std::nullopt;
        return found->waiting.first().queuedAt + waitBound;
    }

    // Waiting and printing jobs of the lane.
    int depth(const QString &address) const
    {
        const auto found = lanes_.constFind(address);
        return found == lanes_.cend() ? 0 : int(found->waiting.size()) + (found->printing ? 1 : 0);
    }

    bool isPrinting(const QString &address) const
    {
        const auto found = lanes_.constFind(address);
        return found != lanes_.cend() && found->printing.has_value();
    }
    bool anyPrinting() const
    {
        for (const Lane &lane : lanes_) {
            if (lane.printing)
                return true;
        }
        return false;
    }
    bool isEmpty() const { return lanes_.isEmpty(); }
    QList<QString> addresses() const { return lanes_.keys(); }

private:
    struct Lane {
        QList<Job> waiting;
        std::optional<Job> printing;
    };
    QHash<QString, Lane> lanes_;
};
