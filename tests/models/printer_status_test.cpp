/*
 * Checks how a printer's three answer bytes become one condition, and what each condition is
 * called and allows. PrinterStatus::request() holds three requests in a row, and fromAnswers()
 * expects one byte for each, in the same order. It returns nothing if the count or the fixed bits
 * are wrong, so noise is not mistaken for a status.
 */
#include "bridge/models/printer_status.h"

#include <gtest/gtest.h>

namespace {

using PrinterCondition = PrinterStatus::Condition;

// Takes int values because 0x92 does not fit a signed char and would not compile in a brace list
// of char; the cast keeps the bits.
QByteArray statusBytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int value : values)
        out.append(char(value));
    return out;
}

} // namespace

// Several bits can be set at once, so the order of the checks decides. Paper end comes first, then
// an open cover or an error, then offline without a cause, then paper near end. Feeding cancels
// only the plain offline state: a cover or an error reported with it still counts.
TEST(PrinterStatusTest, ReadsTheAnswersToDleEot124)
{
    struct Case {
        const char *name;
        QByteArray answers; // to DLE EOT 1, 2, 4
        std::optional<PrinterCondition> expected;
    };
    // 0x12 holds just the fixed bits, so the other bits carry the news. In the first byte 0x1A
    // adds the offline bit. In the second, 0x16 adds the cover, 0x1A feeding, 0x32 paper end and
    // 0x52 an error, so 0x1E is cover plus feeding. In the third, 0x1E is near end and 0x72 paper
    // end, where one bit of the near-end pair is enough, as 0x16 shows.
    const Case cases[] = {
        {"all clear", statusBytes({0x12, 0x12, 0x12}), PrinterCondition::ready},
        {"drawer pin high is not a fault", statusBytes({0x16, 0x12, 0x12}), PrinterCondition::ready},
        {"near end, one sensor bit pair", statusBytes({0x12, 0x12, 0x1E}), PrinterCondition::paperNearEnd},
        {"near end, one bit only", statusBytes({0x12, 0x12, 0x16}), PrinterCondition::paperNearEnd},
        {"paper end, sensor and cause", statusBytes({0x1A, 0x32, 0x7E}), PrinterCondition::paperEnd},
        {"paper end from the cause alone", statusBytes({0x1A, 0x32, 0x12}), PrinterCondition::paperEnd},
        {"paper end from the sensor alone", statusBytes({0x12, 0x12, 0x72}), PrinterCondition::paperEnd},
        {"paper end outranks the cover", statusBytes({0x1A, 0x36, 0x7E}), PrinterCondition::paperEnd},
        {"cover open", statusBytes({0x1A, 0x16, 0x12}), PrinterCondition::coverOpen},
        {"cover open outranks near end", statusBytes({0x1A, 0x16, 0x1E}), PrinterCondition::coverOpen},
        {"error", statusBytes({0x1A, 0x52, 0x12}), PrinterCondition::error},
        {"offline without a cause", statusBytes({0x1A, 0x12, 0x12}), PrinterCondition::offline},
        {"offline outranks near end", statusBytes({0x1A, 0x12, 0x1E}), PrinterCondition::offline},
        // Offline while paper is fed with the button: the ticket prints once the button is let go.
        {"offline, feeding only", statusBytes({0x1A, 0x1A, 0x12}), PrinterCondition::ready},
        {"offline, feeding near end", statusBytes({0x1A, 0x1A, 0x1E}), PrinterCondition::paperNearEnd},
        {"feeding with the cover open", statusBytes({0x1A, 0x1E, 0x12}), PrinterCondition::coverOpen},
        {"feeding with an error", statusBytes({0x1A, 0x5A, 0x12}), PrinterCondition::error},
        // Not status bytes: the fixed bits (1 and 4 set, 0 and 7 clear) are wrong in at least one.
        {"echo of the request", PrinterStatus::request(), std::nullopt},
        {"bit 0 set", statusBytes({0x13, 0x12, 0x12}), std::nullopt},
        {"bit 1 clear", statusBytes({0x12, 0x10, 0x12}), std::nullopt},
        {"bit 4 clear", statusBytes({0x12, 0x12, 0x02}), std::nullopt},
        {"bit 7 set", statusBytes({0x92, 0x12, 0x12}), std::nullopt},
        {"zeros", statusBytes({0x00, 0x00, 0x00}), std::nullopt},
        {"too few", statusBytes({0x12, 0x12}), std::nullopt},
        {"too many", statusBytes({0x12, 0x12, 0x12, 0x12}), std::nullopt},
        {"nothing", QByteArray(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PrinterStatus> status = PrinterStatus::fromAnswers(c.answers);
        // Stops the test on a mismatch, so the expected value below is not read from an empty
        // optional.
        ASSERT_EQ(status.has_value(), c.expected.has_value());
        if (status) {
            EXPECT_EQ(status->condition, *c.expected) << status->label().toStdString();
        }
    }
}

// Label and fault text differ only for error, where the fault names the printer. Paper near end is
// a warning: printing is still allowed.
TEST(PrinterStatusTest, LabelsAndWhatStillPrints)
{
    struct Case {
        PrinterCondition condition;
        const char *label;
        const char *fault;
        bool prints;
    };
    for (const Case &c : {Case{PrinterCondition::ready, "ready", "ready", true},
                          Case{PrinterCondition::paperNearEnd, "paper near end", "paper near end", true},
                          Case{PrinterCondition::paperEnd, "out of paper", "out of paper", false},
                          Case{PrinterCondition::coverOpen, "cover open", "cover open", false},
                          Case{PrinterCondition::offline, "offline", "offline", false},
                          Case{PrinterCondition::error, "error", "printer error", false}}) {
        const PrinterStatus status(c.condition);
        EXPECT_EQ(status.label(), QString::fromLatin1(c.label));
        EXPECT_EQ(status.faultText(), QString::fromLatin1(c.fault));
        EXPECT_EQ(status.allowsPrinting(), c.prints) << c.label;
    }
    // The explicit length pins all nine bytes, three for each request.
    EXPECT_EQ(PrinterStatus::request(), QByteArray("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9));
}
