/*
 * Checks the text that renderEscPos makes of printer bytes, for a complete receipt and for damaged
 * input.
 */
#include "tools/escpos_text.h"
#include "tools/sample_receipt.h"

#include <QStringList>

#include <gtest/gtest.h>

TEST(EscPosText, RendersTheSampleReceiptAsTheCustomerWouldReadIt)
{
    const QStringList lines = renderEscPos(sampleReceipt(7)).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), "             *QUILLBEAM CAFE*");
    EXPECT_TRUE(lines.contains("2 x Flat white                        7.00"));
    EXPECT_TRUE(lines.contains("*TOTAL                                14.00*"));
    EXPECT_TRUE(lines.contains("    [QR https://quillbeam.example/r/7]"));
    EXPECT_TRUE(lines.last().endsWith(" cut"));
}

TEST(EscPosText, SkipsCommandsItDoesNotKnowAndSurvivesTruncatedInput)
{
    const QByteArray bytes = QByteArray::fromHex("1b4001") + "Hi\n" + QByteArray::fromHex("1b21"); // cut short
    // The line feed after "Hi" leaves no newline at the end of the result.
    EXPECT_EQ(renderEscPos(bytes), "Hi");
    // The length bytes ff ff announce 255 + 255 × 256 = 65535 bytes, but none follow.
    EXPECT_EQ(renderEscPos(QByteArray::fromHex("1d286bffff")), "");
}
