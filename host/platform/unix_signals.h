#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into `terminateRequested` and SIGHUP into `reloadRequested`, delivered on the
// event loop. The handler only writes one byte to a socket pair: nothing else is safe inside a signal handler.
class UnixSignals : public QObject {
    Q_OBJECT
public:
    explicit UnixSignals(QObject *parent = nullptr);
    ~UnixSignals() override;

Q_SIGNALS:
    void terminateRequested();
    void reloadRequested();

private:
    void _readSignal();
    QSocketNotifier *notifier_ = nullptr;
};
