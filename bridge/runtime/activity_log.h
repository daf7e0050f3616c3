#pragma once

#include "bridge/core/log_sink.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QStringList>

// The user's activity log: lines of the local time of day ("09:05:31"), two spaces and a message, newest
// first, at most 200. Each line has a severity, which the console does not show and the journal does.
class ActivityLog : public QObject {
    Q_OBJECT
public:
    static constexpr int maxLines = 200;

    explicit ActivityLog(QObject *parent = nullptr) : QObject(parent) {}

    // Puts the line for `message` at `now` first and drops the oldest beyond `maxLines`. Listeners of the
    // log's owner are not told; `lineAdded` is.
    void add(const QDateTime &now, const QString &message, LogSeverity severity = LogSeverity::info);
    // Newest first: a copy.
    QStringList lines() const { return lines_; }
    // The severity of each line, in the order of `lines`.
    QList<LogSeverity> severities() const { return severities_; }
    int size() const { return static_cast<int>(lines_.size()); }
    void clear();

Q_SIGNALS:
    // Each line as it is written.
    void lineAdded(const QString &line, LogSeverity severity);

private:
    QStringList lines_;
    QList<LogSeverity> severities_;
};
