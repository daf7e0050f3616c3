/*
 * Checks how a print job is read from JSON and how its printer data is decoded. Only the id is
 * required; an absent printer or absent data leaves empty optionals. Parsing keeps the data as
 * Base64 text, and bytes() decodes it on request, so there are two kinds of failure: JsonTypeError
 * while parsing and FormatError while decoding.
 */
#include "bridge/models/json_read.h"
#include "bridge/models/print_job.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(PrintJob, ReadsTheJobItsPrinterAndItsBytes)
{
    const PrintJob job = PrintJob::fromJson(json::parse(R"({
        "id": 41, "purpose": "receipt", "copies": 2, "print_url": "https://shop.test/r/41",
        "printer": {"id": 3, "ip": "192.168.1.50", "paper_width_mm": 58},
        "escpos": "G0AKSGVsbG8K"})"));

    EXPECT_EQ(job.id, 41);
    EXPECT_EQ(job.printerId, 3);
    EXPECT_EQ(job.printerIp, QStringLiteral("192.168.1.50"));
    EXPECT_EQ(job.bytes(), QByteArray("\x1b@\nHello\n"));
}

// An empty printer object counts like a missing one. Absent data gives empty bytes, not a
// FormatError.
TEST(PrintJob, WithoutPrinterOrBytesLeavesThemAbsent)
{
    for (const char *text :
         {R"({"id": 1})", R"({"id": 1, "printer": null, "escpos": null})", R"({"id": 1, "printer": {}})"}) {
        SCOPED_TRACE(text);
        const PrintJob job = PrintJob::fromJson(json::parse(text));
        EXPECT_FALSE(job.printerId.has_value());
        EXPECT_FALSE(job.printerIp.has_value());
        EXPECT_FALSE(job.escpos.has_value());
        EXPECT_TRUE(job.bytes().isEmpty());
    }
}

// Toward zero means that -3.9 becomes -3, where rounding down would give -4.
TEST(PrintJob, TruncatesNumbersTowardZero)
{
    const PrintJob job = PrintJob::fromJson(json::parse(R"({"id": 12.9, "printer": {"id": -3.9}})"));
    EXPECT_EQ(job.id, 12);
    EXPECT_EQ(job.printerId, -3);
}

// Keys that the tests read no field for, such as copies and print_url, are checked for type as
// well. 1e300 is a number but fits no integer id, and it is refused rather than held at a limit,
// since a changed id would name another job.
TEST(PrintJob, RejectsAMissingIdAndEveryWronglyTypedKey)
{
    const char *cases[] = {
        R"({})",
        R"({"id": null})",
        R"({"id": "7"})",
        R"({"id": 1e300})",
        R"({"id": 1, "printer": []})",
        R"({"id": 1, "printer": {"id": "3"}})",
        R"({"id": 1, "printer": {"ip": 192}})",
        R"({"id": 1, "printer": {"paper_width_mm": "80"}})",
        R"({"id": 1, "escpos": 5})",
        R"({"id": 1, "purpose": 1})",
        R"({"id": 1, "copies": "2"})",
        R"({"id": 1, "print_url": false})",
        R"([{"id": 1}])",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(PrintJob::fromJson(json::parse(text)), JsonTypeError);
    }
}

// Neither value can be written in JSON text, so both are put into the object directly.
TEST(PrintJob, NonFiniteIdFailsTheParse)
{
    json job = {{"id", std::numeric_limits<double>::infinity()}};
    EXPECT_THROW(PrintJob::fromJson(job), JsonTypeError);
    job["id"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(PrintJob::fromJson(job), JsonTypeError);
}

// Decoding has to be strict. By default, Qt's Base64 decoder skips characters it does not know, so
// it would read "QU JD" as "ABC", and damaged data would go to the printer as if it were whole.
// Padding must be present too: "QQ==" gives one byte, "QUI=" gives two, and "QQ" alone is an
// error.
TEST(PrintJob, BytesAcceptOnlyPaddedStandardBase64)
{
    const struct {
        const char *escpos;
        const char *decoded; // nullptr: a format error
    } cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"+/8=", "\xfb\xff"},
        {"QQ", nullptr},    // padding left off
        {"Q", nullptr},     // not even one byte
        {"QUJ*", nullptr},  // not in the alphabet
        {"-_8=", nullptr},  // the URL-safe alphabet
        {"QU JD", nullptr}, // white space
        {"QUJD\n", nullptr},
        {"QQ==QQ==", nullptr}, // data after the padding
        {"QUJDé===", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escpos);
        PrintJob job;
        job.escpos = QString::fromUtf8(c.escpos);
        if (c.decoded) {
            EXPECT_EQ(job.bytes(), QByteArray(c.decoded));
        } else {
            EXPECT_THROW(job.bytes(), FormatError);
        }
    }
}

// Because parsing succeeds, the caller still has the id of a job whose data is damaged. The second
// call must throw again, so a failure may not be remembered as an empty result.
TEST(PrintJob, InvalidBase64ParsesAndFailsOnlyWhenTheBytesAreRead)
{
    const PrintJob job = PrintJob::fromJson(json::parse(R"({"id": 9, "escpos": "not base64!"})"));
    EXPECT_EQ(job.escpos, QStringLiteral("not base64!"));
    EXPECT_THROW(job.bytes(), FormatError);
    EXPECT_THROW(job.bytes(), FormatError);
}
