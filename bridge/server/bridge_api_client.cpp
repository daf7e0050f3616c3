#include "bridge_api_client.h"

#include "bridge/core/shared_pending.h"
#include "bridge/models/json_read.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/server/connection_failure.h"
#include "plugins/app_info/platform_name.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <stdexcept>
#include <tuple>

namespace {

const QString unreachableMessage = QStringLiteral("Could not reach the server.");

// A request that produced no usable answer: refused, cut off, closed client, unusable address.
class RequestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Network managers are deleted from the event loop: the last step of a request runs inside a reply's
// `finished` signal, where deleting the reply's manager is not allowed.
struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

template<typename T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;

// Whether the reply ended without a complete answer. Qt also reports HTTP error statuses as reply
// errors (404 as ContentNotFoundError, 400 as ProtocolInvalidOperationError, 5xx as server errors);
// those come with the whole body and are answers like any other.
bool endedWithoutAnswer(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError error = reply.error();
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true;
    if (error == QNetworkReply::NoError || error == QNetworkReply::ProxyAuthenticationRequiredError)
        return false;
    return error < QNetworkReply::ContentAccessDenied || error == QNetworkReply::ProtocolFailure;
}

// The rejection text of an answer: its "message" when that is text, else `fallback`. A "message" of
// another type is a malformed answer and fails like a request that got none.
QString rejectionMessage(const nlohmann::json &answer, const QString &fallback)
{
    return json_read::optionalText(answer, "message").value_or(fallback);
}

QByteArray jsonText(const nlohmann::ordered_json &body)
{
    return QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

} // namespace

struct BridgeApiClient::State {
    QString baseUrl;
    QString token;
    std::shared_ptr<Scheduler> scheduler;
    Duration requestTimeout;
    // Null once closed. Requests keep this state alive while they run, so the manager outlives them
    // even when the client itself is gone.
    LaterPtr<QNetworkAccessManager> httpClient;
    std::optional<PollPolicy> poll;
};

struct BridgeApiClient::Answer {
    int status = 0;
    QByteArray body;
};

BridgeApiClient::BridgeApiClient(QString baseUrl, QString token, std::shared_ptr<Scheduler> scheduler,
                                 Duration requestTimeout)
    : state_(std::make_shared<State>())
{
    state_->baseUrl = std::move(baseUrl);
    state_->token = std::move(token);
    state_->scheduler = std::move(scheduler);
    state_->requestTimeout = requestTimeout;
    state_->httpClient.reset(new QNetworkAccessManager);
    state_->httpClient->setAutoDeleteReplies(true);
}

BridgeApiClient::~BridgeApiClient()
{
    close();
}

QString BridgeApiClient::baseUrl() const
{
    return state_->baseUrl;
}

QString BridgeApiClient::token() const
{
    return state_->token;
}

std::optional<PollPolicy> BridgeApiClient::poll() const
{
    return state_->poll;
}

QCoro::Task<BridgeSession> BridgeApiClient::session()
{
    return _session(state_);
}

QCoro::Task<QList<BridgePrinter>> BridgeApiClient::printers()
{
    return _printers(state_);
}

QCoro::Task<QList<PulledJob>> BridgeApiClient::pull(QList<qint64> reachablePrinterIds)
{
    return _pull(state_, std::move(reachablePrinterIds));
}

QCoro::Task<> BridgeApiClient::ackJob(qint64 jobId, bool success, std::optional<QString> error, bool unreachable)
{
    return _ackJob(state_, jobId, success, std::move(error), unreachable);
}

QCoro::Task<> BridgeApiClient::revoke()
{
    return _revoke(state_);
}

void BridgeApiClient::close()
{
    LaterPtr<QNetworkAccessManager> httpClient = std::move(state_->httpClient);
    if (!httpClient)
        return;
    // Aborted from the event loop rather than here, so the callers of requests in flight do not resume
    // inside close(). The manager is deleted after the aborts have run.
    const auto replies = httpClient->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply *reply : replies)
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

// The operations. Each runs on a copy of the shared state, never on `this`, so a client destroyed while a
// request is in flight leaves nothing dangling.

QCoro::Task<BridgeSession> BridgeApiClient::_session(std::shared_ptr<State> state)
{
    const nlohmann::json answer = co_await _get(state, QStringLiteral("session"));
    co_return BridgeSession::fromJson(answer);
}

QCoro::Task<QList<BridgePrinter>> BridgeApiClient::_printers(std::shared_ptr<State> state)
{
    const nlohmann::json answer = co_await _get(state, QStringLiteral("printers"));
    _readPollPolicy(*state, answer);
    QList<BridgePrinter> printers;
    for (const nlohmann::json &element : json_read::listOrEmpty(answer, "printers"))
        printers.append(BridgePrinter::fromJson(element));
    co_return printers;
}

QCoro::Task<QList<PulledJob>> BridgeApiClient::_pull(std::shared_ptr<State> state, QList<qint64> reachablePrinterIds)
{
    nlohmann::ordered_json body;
    body["reachable_printer_ids"] = nlohmann::ordered_json::array();
    for (qint64 id : reachablePrinterIds)
        body["reachable_printer_ids"].push_back(id);
    body["limit"] = 5;
    const nlohmann::json answer = co_await _post(state, QStringLiteral("print/pull"), std::move(body));
    _readPollPolicy(*state, answer);
    // One job the bridge cannot read must not hold back the others of the same answer.
    QList<PulledJob> jobs;
    for (const nlohmann::json &element : json_read::listOrEmpty(answer, "jobs")) {
        try {
            jobs.append(PrintJob::fromJson(element));
        } catch (const JsonTypeError &error) {
            std::optional<qint64> id;
            try {
                if (element.is_object())
                    id = json_read::optionalInteger(element, "id");
            } catch (const JsonTypeError &) {
            }
            jobs.append(UnreadableJob{id, QString::fromUtf8(error.what())});
        }
    }
    co_return jobs;
}

QCoro::Task<> BridgeApiClient::_ackJob(std::shared_ptr<State> state, qint64 jobId, bool success,
                                       std::optional<QString> error, bool unreachable)
{
    nlohmann::ordered_json body;
    body["success"] = success;
    if (error)
        body["error"] = error->toStdString();
    if (unreachable)
        body["unreachable"] = true;
    const QString path = QStringLiteral("print/jobs/%1/ack").arg(jobId);
    (void)co_await _post(std::move(state), path, std::move(body));
}

QCoro::Task<> BridgeApiClient::_revoke(std::shared_ptr<State> state)
{
    (void)co_await _post(std::move(state), QStringLiteral("revoke"), nlohmann::ordered_json::object());
}

QCoro::Task<nlohmann::json> BridgeApiClient::_get(std::shared_ptr<State> state, QString path)
{
    return _request(std::move(state), QByteArrayLiteral("GET"), std::move(path), QByteArray());
}

QCoro::Task<nlohmann::json> BridgeApiClient::_post(std::shared_ptr<State> state, QString path,
                                                   nlohmann::ordered_json body)
{
    return _request(std::move(state), QByteArrayLiteral("POST"), std::move(path), jsonText(body));
}

QCoro::Task<nlohmann::json> BridgeApiClient::_request(std::shared_ptr<State> state, QByteArray method, QString path,
                                                      QByteArray body)
{
    try {
        if (!state->httpClient)
            throw RequestFailure("the client is closed");
        const QUrl url = _uri(state->baseUrl + QStringLiteral("/api/bridge/") + path);
        const Answer answer = co_await _send(*state->httpClient, _headers(url, &state->token), method, body,
                                             *state->scheduler, state->requestTimeout);
        // Closed while the answer was on its way: the caller has moved on to another client.
        if (!state->httpClient)
            throw RequestFailure("the client was closed during the request");
        co_return _handle(answer);
    } catch (const BridgeApiException &) {
        throw;
    } catch (const JsonTypeError &) {
        throw;
    } catch (...) {
        throw BridgeApiException(unreachableMessage, std::nullopt, std::current_exception());
    }
}

QCoro::Task<BridgeApiClient::Answer> BridgeApiClient::_send(QNetworkAccessManager &httpClient, QNetworkRequest request,
                                                            QByteArray method, QByteArray body, Scheduler &scheduler,
                                                            Duration timeout)
{
    // The manager deletes each reply (later) once it has finished; the pointer notices if that happens
    // while we are not looking.
    const QPointer<QNetworkReply> reply(method == "GET" ? httpClient.get(request) : httpClient.post(request, body));
    auto finished = std::make_shared<CompletionState<void>>();
    // Kept to say why a handshake was refused. Nothing ignores them: a certificate this computer does not
    // trust ends the request before anything is sent.
    auto certificateErrors = std::make_shared<QList<QSslError>>();
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [certificateErrors](const QList<QSslError> &errors) { *certificateErrors += errors; });
    QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished->succeed(); });
    QObject::connect(reply, &QObject::destroyed, [finished] {
        finished->fail(std::make_exception_ptr(RequestFailure("the request was dropped")));
    });
    if (reply->isFinished())
        finished->succeed();

    try {
        co_await scheduler.withTimeout(SharedPending<void>(finished).wait(), timeout);
    } catch (const TimeoutError &) {
        // Stop the transfer: the time-out alone would leave the connection open and the reply running.
        if (reply)
            reply->abort();
        throw;
    }
    if (!reply)
        throw RequestFailure("the request was dropped");
    if (endedWithoutAnswer(*reply)) {
        if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
            const std::optional<QString> certificate =
                describeCertificateFailure(*certificateErrors, request.url().host());
            throw BridgeApiException(certificate.value_or(describeHandshakeFailure(reply->errorString())), std::nullopt,
                                     std::make_exception_ptr(RequestFailure(reply->errorString().toStdString())));
        }
        if (reply->error() == QNetworkReply::InsecureRedirectError)
            throw BridgeApiException(redirectRefusedMessage(), std::nullopt,
                                     std::make_exception_ptr(RequestFailure(reply->errorString().toStdString())));
        throw RequestFailure(reply->errorString().toStdString());
    }
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    co_return answer;
}

QUrl BridgeApiClient::_uri(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Only web addresses: the manager would also open file: and data: URLs.
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")))
        throw RequestFailure("not a usable server address");
    return url;
}

QNetworkRequest BridgeApiClient::_headers(const QUrl &url, const QString *token)
{
    QNetworkRequest request(url);
    if (token)
        request.setRawHeader(QByteArrayLiteral("X-Bridge-Token"), token->toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
    // The token travels in a header; a redirect may not carry it to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // No cookie jar in between: the server sees the headers above and nothing it planted earlier.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

bool credentialMayTravelTo(const QString &url, const QString &serverUrl)
{
    // The origin as a browser compares it: scheme, host and port, the port a scheme implies included.
    const auto origin = [](const QString &address) {
        const QUrl parsed(address.trimmed());
        const QString scheme = parsed.scheme().toLower();
        const int defaultPort = scheme == QStringLiteral("https") ? 443 : 80;
        return std::make_tuple(scheme, parsed.host().toLower(), parsed.port(defaultPort));
    };
    const auto target = origin(url);
    const QString scheme = std::get<0>(target);
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))
        return false;
    return !std::get<1>(target).isEmpty() && target == origin(serverUrl);
}

nlohmann::json decodeAnswerBody(const QByteArray &body, bool *tooDeep)
{
    const QByteArray text = body.trimmed();
    if (text.isEmpty())
        return nlohmann::json::object();
    nlohmann::json value = nlohmann::json::parse(text.cbegin(), text.cend(), nullptr, false);
    // Parsing does not recurse, but copying and writing a value do: an answer nested deeper than any real
    // one counts as no JSON at all.
    if (!value.is_object())
        return nlohmann::json::object();
    if (jsonNestedDeeperThan(value, maxAnswerDepth)) {
        if (tooDeep)
            *tooDeep = true;
        return nlohmann::json::object();
    }
    return value;
}

nlohmann::json BridgeApiClient::_decode(const QByteArray &body)
{
    return decodeAnswerBody(body);
}

nlohmann::json BridgeApiClient::_handle(const Answer &answer)
{
    bool tooDeep = false;
    nlohmann::json decoded = decodeAnswerBody(answer.body, &tooDeep);
    if (answer.status >= 200 && answer.status <= 299) {
        // An answer of a shape no server sends is malformed, like one with a wrongly typed field.
        if (tooDeep)
            throw JsonTypeError("the answer nests deeper than " + std::to_string(maxAnswerDepth) + " levels");
        return decoded;
    }
    QString message;
    try {
        message = rejectionMessage(decoded, QStringLiteral("The server rejected the request."));
    } catch (const JsonTypeError &error) {
        // A rejection of the wrong shape is no usable answer at all.
        throw RequestFailure(error.what());
    }
    throw BridgeApiException(message, answer.status);
}

void BridgeApiClient::_readPollPolicy(State &state, const nlohmann::json &answer)
{
    if (const nlohmann::json *poll = json_read::find(answer, "poll")) {
        json_read::requireObject(*poll, "poll");
        state.poll = PollPolicy::fromJson(*poll);
    }
}

QCoro::Task<PairingResult> BridgeApiClient::redeem(QString code, QString deviceName, QString serverUrl,
                                                   std::shared_ptr<Scheduler> scheduler, Duration requestTimeout)
{
    try {
        const QUrl url = _uri(serverUrl + QStringLiteral("/api/bridge/pair/redeem"));
        nlohmann::ordered_json body;
        body["code"] = code.toStdString();
        body["device_name"] = deviceName.toStdString();
        body["platform"] = platformName().toStdString();
        body["capabilities"] = nlohmann::ordered_json::array({"print_relay", "background"});

        // A client of its own for the one call, deleted when the call is over.
        LaterPtr<QNetworkAccessManager> httpClient(new QNetworkAccessManager);
        httpClient->setAutoDeleteReplies(true);
        const Answer answer = co_await _send(*httpClient, _headers(url, nullptr), QByteArrayLiteral("POST"),
                                             jsonText(body), *scheduler, requestTimeout);
        const nlohmann::json decoded = _decode(answer.body);
        if (answer.status != 200 && answer.status != 201)
            throw BridgeApiException(rejectionMessage(decoded, QStringLiteral("That pairing code did not work.")),
                                     answer.status);
        const QString token = json_read::optionalText(decoded, "token").value_or(QString());
        // The server has issued the token by now: a device name of the wrong shape must not lose it, so
        // the requested name stands in for it.
        QString recordedName = deviceName;
        if (const auto device = decoded.find("device"); device != decoded.end() && device->is_object()) {
            if (const auto name = device->find("name"); name != device->end() && name->is_string())
                recordedName = QString::fromStdString(name->get<std::string>());
        }
        co_return PairingResult(token, recordedName);
    } catch (const BridgeApiException &) {
        throw;
    } catch (...) {
        throw BridgeApiException(unreachableMessage, std::nullopt, std::current_exception());
    }
}
