/*
 * Feeds the activity log one line more than it holds and checks what it keeps, what it signals and
 * what clear() leaves. Newest lines come first, and the severities list stays in step with the
 * lines list, index by index.
 */
#include "bridge/runtime/activity_log.h"

#include <gtest/gtest.h>

TEST(ActivityLog, KeepsTheNewest200LinesEachWithItsSeverityAndTellsEveryLine)
{
    ActivityLog log;
    QList<std::pair<QString, LogSeverity>> told;
    QObject::connect(&log, &ActivityLog::lineAdded, [&](const QString &line, LogSeverity severity) {
        told.append({line, severity});
    });
    const QDateTime morning(QDate(2026, 3, 2), QTime(9, 5, 31));
    const LogSeverity severities[] = {LogSeverity::info, LogSeverity::warning, LogSeverity::error};
    for (int i = 0; i < 201; ++i)
        log.add(morning.addSecs(i), QStringLiteral("line %1").arg(i), severities[i % 3]);

    ASSERT_EQ(log.size(), ActivityLog::maxLines);
    ASSERT_EQ(log.severities().size(), ActivityLog::maxLines);
    EXPECT_EQ(log.lines().first(), "09:08:51  line 200");
    EXPECT_EQ(log.severities().first(), LogSeverity::error);
    EXPECT_EQ(log.lines().last(), "09:05:32  line 1");
    EXPECT_EQ(log.severities().last(), LogSeverity::warning);
    ASSERT_EQ(told.size(), 201);
    EXPECT_EQ(told.first(), std::make_pair(QStringLiteral("09:05:31  line 0"), LogSeverity::info));

    log.clear();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(log.severities().isEmpty());
}
