#include "printed_jobs_record.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

// One job, packed: a flags byte, then the job id, the stamp and (when known) the printer, each as the
// difference from the job before in the record (starting from 0), zigzag-encoded as a varint (7 bits a byte,
// the low ones first); then (when known) the digest's 16 bytes. Jobs follow one another in stamp order, so
// the differences are small: a job id and its stamp take a byte or two each.

namespace {

constexpr quint8 mayHavePrintedFlag = 1;
constexpr quint8 digestFlag = 2;
constexpr quint8 printerFlag = 4;
constexpr int packedVersion = 1;

void putDifference(QByteArray &out, qint64 value, qint64 previous)
{
    // Unsigned arithmetic: any two ids or stamps have a difference that wraps back exactly.
    const quint64 difference = quint64(value) - quint64(previous);
    quint64 zigzag = (difference << 1) ^ (0 - (difference >> 63));
    while (zigzag >= 0x80) {
        out.append(char(quint8(zigzag) | 0x80));
        zigzag >>= 7;
    }
    out.append(char(zigzag));
}

class Reader {
public:
    explicit Reader(const QByteArray &data) : data_(data) {}
    bool atEnd() const { return at_ == data_.size(); }
    quint8 byte()
    {
        if (atEnd())
            throw std::invalid_argument("printed jobs: the record ends inside a job");
        return quint8(data_[at_++]);
    }
    qint64 difference(qint64 previous)
    {
        quint64 zigzag = 0;
        for (int shift = 0;; shift += 7) {
            if (shift > 63)
                throw std::invalid_argument("printed jobs: a number runs past 64 bits");
            const quint8 next = byte();
            zigzag |= quint64(next & 0x7f) << shift;
            if (!(next & 0x80))
                break;
        }
        const quint64 difference = (zigzag >> 1) ^ (0 - (zigzag & 1));
        return qint64(quint64(previous) + difference);
    }

private:
    const QByteArray &data_;
    qsizetype at_ = 0;
};

nlohmann::ordered_json recordOf(const QByteArray &packed, qsizetype count)
{
    return {
        {"kind", "printed_jobs"}, {"v", packedVersion}, {"count", count}, {"jobs", packed.toBase64().toStdString()}};
}

} // namespace

namespace PrintedJobsRecord {

void writeRecords(const PrintedJobs &jobs, const std::function<void(const nlohmann::ordered_json &)> &add)
{
    QByteArray packed;
    qsizetype count = 0;
    PrintedJob previous;
    jobs.forEach([&](const PrintedJob &job) {
        packed.append(char((job.outcome == PrintedJob::Outcome::mayHavePrinted ? mayHavePrintedFlag : 0) |
                           (job.hasDigest ? digestFlag : 0) | (job.hasPrinter ? printerFlag : 0)));
        putDifference(packed, job.jobId, previous.jobId);
        putDifference(packed, job.atMs, previous.atMs);
        if (job.hasPrinter) {
            putDifference(packed, job.printer, previous.printer);
            previous.printer = job.printer;
        }
        if (job.hasDigest)
            packed.append(reinterpret_cast<const char *>(job.digest.data()), qsizetype(job.digest.size()));
        previous.jobId = job.jobId;
        previous.atMs = job.atMs;
        if (++count == jobsPerRecord) {
            add(recordOf(packed, count));
            packed.resize(0); // keeps its room for the next run
            count = 0;
            previous = PrintedJob();
        }
    });
    if (count > 0)
        add(recordOf(packed, count));
}

QList<PrintedJob> jobsOf(const nlohmann::json &record)
{
    if (record.at("v").get<int>() != packedVersion)
        throw std::invalid_argument("printed jobs: a packing this version does not know");
    const std::string text = record.at("jobs").get<std::string>();
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw std::invalid_argument("printed jobs: not base64");
    const QByteArray &packed = decoded.decoded;
    Reader reader(packed);
    QList<PrintedJob> jobs;
    PrintedJob previous;
    while (!reader.atEnd()) {
        const quint8 flags = reader.byte();
        if (flags & ~(mayHavePrintedFlag | digestFlag | printerFlag))
            throw std::invalid_argument("printed jobs: unknown flags");
        PrintedJob job;
        job.outcome = flags & mayHavePrintedFlag ? PrintedJob::Outcome::mayHavePrinted : PrintedJob::Outcome::printed;
        job.jobId = reader.difference(previous.jobId);
        job.atMs = reader.difference(previous.atMs);
        job.hasPrinter = flags & printerFlag;
        if (job.hasPrinter) {
            job.printer = reader.difference(previous.printer);
            previous.printer = job.printer;
        }
        job.hasDigest = flags & digestFlag;
        if (job.hasDigest) {
            for (quint8 &byte : job.digest)
                byte = reader.byte();
        }
        previous.jobId = job.jobId;
        previous.atMs = job.atMs;
        jobs.append(job);
    }
    if (jobs.size() != record.at("count").get<qsizetype>())
        throw std::invalid_argument("printed jobs: the count does not match");
    return jobs;
}

} // namespace PrintedJobsRecord
