/*
 * Reads a print job from a pull answer and decodes its printer data on demand. Parsing keeps the
 * base64 as text, so bad base64 surfaces only when bytes() is called.
 */
#include "print_job.h"

#include "json_read.h"

using namespace json_read;

PrintJob PrintJob::fromJson(const nlohmann::json &json)
{
    requireObject(json, "job");
    PrintJob job;
    const nlohmann::json *id = find(json, "id");
    if (!id)
        throw JsonTypeError("a job needs an \"id\"");
    job.id = toInteger(*id, "id");

    const nlohmann::json &printer = objectOrEmpty(json, "printer");
    job.printerId = optionalInteger(printer, "id");
    job.printerIp = optionalText(printer, "ip");
    checkInteger(printer, "paper_width_mm");

    job.escpos = optionalText(json, "escpos");
    // These values are not kept, yet a wrong type in one of them still rejects the job.
    checkText(json, "purpose");
    checkInteger(json, "copies");
    checkText(json, "print_url");
    return job;
}

QByteArray PrintJob::bytes() const
{
    if (!escpos)
        return {};
    // Standard base64 only, padded to whole groups of four: no URL-safe letters, no white space.
    const QByteArray text = escpos->toUtf8();
    // "QUI" has 3 characters and throws, while "QUI=" has 4 and decodes to "AB". Empty text passes
    // and gives no bytes.
    if (text.size() % 4 != 0)
        throw FormatError("the job's printer bytes are not valid base64 (length)");
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError("the job's printer bytes are not valid base64");
    return std::move(decoded.decoded);
}
