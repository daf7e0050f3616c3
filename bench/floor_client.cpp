/*
 * Pulls jobs over HTTP, writes each one to the printer and acknowledges it, all in blocking steps
 * on a private thread. runOnceAsync queues _runOnce on that thread, and the outcome comes back
 * through the finished signal. The network manager belongs to that thread from creation to
 * destruction.
 */
#include "floor_client.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace bench {

FloorClient::FloorClient(QUrl server, QString token, QHostAddress printer, quint16 port)
    : server_(std::move(server)), token_(token.toUtf8()), printer_(std::move(printer)), port_(port)
{
    // Calls queued to this object now run on thread_, once its event loop has started.
    moveToThread(&thread_);
    thread_.start();
}

FloorClient::~FloorClient()
{
    // The manager must be destroyed on its own thread while that loop still runs, hence the
    // blocking call before quit. Running this destructor on thread_ itself would deadlock.
    QMetaObject::invokeMethod(
        this, [this] { network_.reset(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    if (recordFd_ >= 0)
        ::close(recordFd_);
}

void FloorClient::runOnceAsync(int printerId)
{
    QMetaObject::invokeMethod(
        this, [this, printerId] { Q_EMIT finished(_runOnce(printerId)); }, Qt::QueuedConnection);
}

int FloorClient::_runOnce(int printerId)
{
    // Made on first use, because the constructor runs on the caller's thread.
    if (!network_)
        network_ = std::make_unique<QNetworkAccessManager>();
    const nlohmann::json request = {{"reachable_printer_ids", {printerId}}, {"limit", 5}};
    // With exceptions off, an empty or malformed answer becomes a discarded value, which the check
    // below turns into -1.
    const nlohmann::json answer = nlohmann::json::parse(
        _post(QStringLiteral("/api/bridge/print/pull"), QByteArray::fromStdString(request.dump())), nullptr, false);
    if (!answer.is_object() || !answer.contains("jobs"))
        return -1;
    int printed = 0;
    for (const auto &job : answer["jobs"]) {
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(job.value("escpos", "")));
        // The record must reach the disk before the first byte reaches the printer; if it cannot,
        // the job is not printed.
        if (!recordPath_.isEmpty() && !_appendRecord(job.value("id", 0)))
            return -1;
        if (!_write(bytes))
            return -1;
        const QString ack = QStringLiteral("/api/bridge/print/jobs/%1/ack").arg(job.value("id", 0));
        if (_post(ack, R"({"success":true})").isNull())
            return -1;
        // Counted only after the acknowledgement. A later failure returns -1 and drops the count
        // of jobs already done.
        ++printed;
    }
    return printed;
}

QByteArray FloorClient::_post(const QString &path, const QByteArray &body)
{
    QNetworkRequest request(server_.resolved(QUrl(path)));
    request.setRawHeader("X-Bridge-Token", token_);
    request.setRawHeader("Content-Type", "application/json");
    QNetworkReply *reply = network_->post(request, body);
    QEventLoop loop;
    // This nested loop makes the asynchronous request block its caller while the thread still
    // handles network events.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QByteArray answer = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return answer;
}

bool FloorClient::_appendRecord(qint64 jobId)
{
    // Opened at the first record and kept open until destruction; existing content is appended to.
    if (recordFd_ < 0)
        recordFd_ = ::open(QFile::encodeName(recordPath_).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (recordFd_ < 0)
        return false;
    const QByteArray record = QStringLiteral("{\"kind\":\"printing\",\"job\":%1}\n").arg(jobId).toUtf8();
    // A short write counts as failure, as does a failed flush.
    return ::write(recordFd_, record.constData(), size_t(record.size())) == record.size() &&
           ::fdatasync(recordFd_) == 0;
}

bool FloorClient::_write(const QByteArray &bytes)
{
    QTcpSocket socket;
    socket.connectToHost(printer_, port_);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(bytes);
    // The 5 s apply to each wait, not to the whole job. The buffer must be empty before abort,
    // which discards unsent data.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(5000))
            return false;
    }
    // As the bridge does: once the bytes are with the operating system the connection goes.
    socket.abort();
    return true;
}

} // namespace bench
