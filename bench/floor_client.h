#pragma once

// The floor of push-to-print: the least a client can do for one job — pull it, write its bytes to the
// printer and acknowledge it — in a tight blocking sequence on a thread of its own, so the server and
// printer may stay on the benchmark's event loop.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace bench {

class FloorClient : public QObject {
    Q_OBJECT
public:
    FloorClient(QUrl server, QString token, QHostAddress printer, quint16 port);
    ~FloorClient() override;

    // Starts the sequence on the client's thread and returns at once; `finished` tells the outcome.
    void runOnceAsync(int printerId);
    // The durable floor: before each job's first byte one record is appended to `path` and flushed to the
    // disk (`fdatasync`), the least a client that never prints a job twice after a crash must do.
    void keepRecordsIn(const QString &path) { recordPath_ = path; }

Q_SIGNALS:
    // How many jobs were printed and acknowledged, or -1 when a step failed.
    void finished(int printed);

private:
    int _runOnce(int printerId);
    QByteArray _post(const QString &path, const QByteArray &body);
    bool _write(const QByteArray &bytes);
    bool _appendRecord(qint64 jobId);

    QUrl server_;
    QByteArray token_;
    QHostAddress printer_;
    quint16 port_;
    QString recordPath_;
    int recordFd_ = -1;
    QThread thread_;
    std::unique_ptr<QNetworkAccessManager> network_; // made and used on `thread_`
};

} // namespace bench
