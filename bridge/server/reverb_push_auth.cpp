// The authorisation requests of the push client over an HTTP client of its own.
#include "reverb_push.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <stdexcept>

namespace {

// Deleted from the event loop: a request's last step runs inside its reply's `finished` signal.
struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

// Whether the reply ended without a complete answer. Qt reports HTTP error statuses as reply errors too;
// those come with a status and the whole body and are answers like any other.
bool endedWithoutAnswer(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError error = reply.error();
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true;
    if (error == QNetworkReply::NoError || error == QNetworkReply::ProxyAuthenticationRequiredError)
        return false;
    return error < QNetworkReply::ContentAccessDenied || error == QNetworkReply::ProtocolFailure;
}

QCoro::Task<ReverbPush::AuthAnswer> post(std::shared_ptr<QNetworkAccessManager> httpClient,
                                         std::shared_ptr<Scheduler> scheduler, QNetworkRequest request, QByteArray body,
                                         Duration limit)
{
    const QPointer<QNetworkReply> reply(httpClient->post(request, body));
    auto finished = std::make_shared<CompletionState<void>>();
    QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished->succeed(); });
    QObject::connect(reply, &QObject::destroyed, [finished] {
        finished->fail(std::make_exception_ptr(std::runtime_error("the request was dropped")));
    });
    if (reply->isFinished())
        finished->succeed();

    try {
        co_await scheduler->withTimeout(SharedPending<void>(finished).wait(), limit);
    } catch (const TimeoutError &) {
        // The time-out alone would leave the transfer running.
        if (reply)
            reply->abort();
        throw;
    }
    if (!reply)
        throw std::runtime_error("the request was dropped");
    if (endedWithoutAnswer(*reply))
        throw std::runtime_error(reply->errorString().toStdString());
    ReverbPush::AuthAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    co_return answer;
}

} // namespace

ReverbPush::AuthClient ReverbPush::_networkAuthClient(std::shared_ptr<Scheduler> scheduler)
{
    // Owned by the client for its whole life; requests in flight keep it until they end.
    std::shared_ptr<QNetworkAccessManager> httpClient(new QNetworkAccessManager, DeleteLater{});
    httpClient->setAutoDeleteReplies(true);
    return [httpClient, scheduler](QNetworkRequest request, QByteArray body, Duration limit) {
        return post(httpClient, scheduler, std::move(request), std::move(body), limit);
    };
}
