#pragma once

#include "bridge/outbox/printed_jobs.h"

#include <QList>

#include <functional>

#include <nlohmann/json_fwd.hpp>

// The snapshot's compact form of the printed jobs: one "printed_jobs" record per run of up to `jobsPerRecord`
// jobs, their fields packed (each number as the difference from the job before, in as few bytes as it needs;
// the digest as its 16 bytes) and the whole in base64: about 30 bytes a job where one record a job took 130.
// A damaged record costs only its own run of jobs.
namespace PrintedJobsRecord {

inline constexpr qsizetype jobsPerRecord = 512;

// Hands `add` the records for `jobs`, oldest first, one at a time: a snapshot takes each as it comes, so the
// whole never waits in memory twice.
void writeRecords(const PrintedJobs &jobs, const std::function<void(const nlohmann::ordered_json &)> &add);
// The jobs of one record, in its order; throws std::exception for a record of the wrong shape.
QList<PrintedJob> jobsOf(const nlohmann::json &record);

} // namespace PrintedJobsRecord
