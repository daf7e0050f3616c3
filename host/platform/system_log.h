#pragma once

#include <QString>
#include <QStringList>

// The desktop host's few lines ("Keep Running …", "launchctl …", "Quit: …") for the system log. On Linux
// they go to standard error, which the journal collects for a session's applications and for the Keep
// Running unit; tests capture them instead.
void systemLog(const QString &line);

// While alive, every system-log line is collected here instead of being written out. Captures nest.
class SystemLogCapture {
public:
    SystemLogCapture();
    ~SystemLogCapture();
    SystemLogCapture(const SystemLogCapture &) = delete;
    SystemLogCapture &operator=(const SystemLogCapture &) = delete;

    const QStringList &lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    friend void systemLog(const QString &line);
    QStringList lines_;
    SystemLogCapture *outer_ = nullptr;
};

// A line for people and tests following the host's traffic (channel calls sent and received, messages
// from other copies); written to standard error only when QUILLBEAM_HOST_TRACE=1.
void hostTrace(const QString &line);
