#pragma once

#include "bridge/outbox/printed_jobs.h"

#include <QList>

#include <nlohmann/json_fwd.hpp>

// The snapshot's compact form of the printed jobs: one "printed_jobs" record per run of up to `jobsPerRecord`
// jobs, their fields packed (each number as the difference from the job before, in as few bytes as it needs;
// the digest as its 16 bytes) and the whole in base64: about 30 bytes a job where one record a job took 130.
// A damaged record costs only its own run of jobs.
namespace PrintedJobsRecord {

inline constexpr qsizetype jobsPerRecord = 512;

// Records for `jobs`, oldest first.
QList<nlohmann::ordered_json> records(const PrintedJobs &jobs);
// The jobs of one record, in its order; throws std::exception for a record of the wrong shape.
QList<PrintedJob> jobsOf(const nlohmann::json &record);

} // namespace PrintedJobsRecord
