// What the client does with each frame it receives, and how it subscribes to the configured channels.
#include "reverb_push.h"

#include "bridge/models/json_read.h"

#include "bridge/core/debug_output.h"
#include "bridge/core/start_unawaited.h"

#include <QUrl>

#include <cmath>

namespace {

using Json = nlohmann::ordered_json;

Json parseText(const std::string &text)
{
    return Json::parse(text, nullptr, false);
}

std::string dumpText(const Json &value)
{
    // A frame nested deeper than any real one is not written out: writing recurses once per level.
    if (jsonNestedDeeperThan(value, 64))
        return "\"(nested too deeply)\"";
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text form of a frame's "data" as the server sent it, for diagnostics.
QString rawDataText(const Json &frame)
{
    const auto data = frame.find("data");
    if (data == frame.end())
        return QStringLiteral("null");
    if (data->is_string())
        return QString::fromStdString(data->get_ref<const std::string &>());
    return QString::fromStdString(dumpText(*data));
}

bool isSubscriptionSucceeded(const QString &event)
{
    return event == QStringLiteral("pusher_internal:subscription_succeeded") ||
           event == QStringLiteral("pusher:subscription_succeeded");
}

bool isError(const QString &event)
{
    return event == QStringLiteral("pusher:error") || event == QStringLiteral("pusher_internal:subscription_error") ||
           event == QStringLiteral("pusher:subscription_error");
}

} // namespace

nlohmann::ordered_json ReverbPush::payloadOf(const nlohmann::ordered_json &frame)
{
    const auto data = frame.find("data");
    if (data == frame.end())
        return Json::object();
    // Copying recurses once per level: a payload no real frame could carry is not copied.
    if (data->is_object())
        return jsonNestedDeeperThan(*data, maxFrameDepth) ? Json::object() : *data;
    if (data->is_string() && !data->get_ref<const std::string &>().empty()) {
        Json decoded = parseText(data->get_ref<const std::string &>());
        if (!decoded.is_discarded() && decoded.is_object() && !jsonNestedDeeperThan(decoded, maxFrameDepth))
            return decoded;
    }
    return Json::object();
}

void ReverbPush::_onMessage(const PushFrame &frame)
{
    // Any frame at all shows the connection is alive.
    lastFrameAt = scheduler->monotonicNow();
    const QString *text = std::get_if<QString>(&frame);
    if (!text)
        return;
    const Json message = parseText(text->toStdString());
    if (message.is_discarded() || !message.is_object())
        return;

    const auto eventField = message.find("event");
    if (eventField == message.end() || !eventField->is_string())
        return;
    const QString event = QString::fromStdString(eventField->get_ref<const std::string &>());
    // Parsing does not recurse, but copying a value does: no real frame nests this deep. An error frame
    // still fails the connection (its text is written without copying).
    if (!isError(event) && jsonNestedDeeperThan(message, maxFrameDepth)) {
        debugPrint(QStringLiteral("ReverbPush: dropped a frame nested too deeply"));
        return;
    }

    std::optional<QString> channel;
    bool channelIsText = true;
    // null reads as missing, as in every record.
    if (const auto channelField = message.find("channel"); channelField != message.end() && !channelField->is_null()) {
        channelIsText = channelField->is_string();
        if (channelIsText)
            channel = QString::fromStdString(channelField->get_ref<const std::string &>());
    }

    if (event == QStringLiteral("pusher:connection_established")) {
        _onConnectionEstablished(payloadOf(message));
    } else if (isSubscriptionSucceeded(event)) {
        if (channelIsText && channel)
            _onSubscriptionSucceeded(*channel);
    } else if (event == QStringLiteral("pusher:pong")) {
        // Its arrival is all that matters.
    } else if (event == QStringLiteral("pusher:ping")) {
        // A server that pings drops clients that do not answer.
        _send(QStringLiteral("pusher:pong"), Json::object());
    } else if (isError(event)) {
        const QString data = rawDataText(message);
        debugPrint(QStringLiteral("ReverbPush server error: ") + data);
        _failConnection(QStringLiteral("server error: ") + data);
    } else if (channelIsText) {
        _onNotice(event, channel, payloadOf(message));
    }
}

void ReverbPush::_onConnectionEstablished(const nlohmann::ordered_json &payload)
{
    std::optional<QString> assigned;
    if (const auto field = payload.find("socket_id"); field != payload.end() && !field->is_null()) {
        // A socket id of another type is a malformed frame; the attempt then runs into its time-out.
        if (!field->is_string())
            return;
        assigned = QString::fromStdString(field->get_ref<const std::string &>());
    }
    socketId = assigned;
    // The server's activity time-out (seconds) is how long it lets the connection stay silent: ping at
    // least that often.
    Duration pingEvery = pingInterval;
    if (const auto field = payload.find("activity_timeout"); field != payload.end() && field->is_number()) {
        const double seconds = field->get<double>();
        if (std::isfinite(seconds) && seconds >= 1 && seconds * 1000 < static_cast<double>(pingInterval.count()))
            pingEvery = Duration(static_cast<qint64>(seconds * 1000));
    }
    _startHeartbeat(pingEvery);
    debugPrint(QStringLiteral("ReverbPush socket open (socket_id=") + assigned.value_or(QStringLiteral("null")) +
               QStringLiteral(") — subscribing"));
    startUnawaited(_subscribeAll(), QStringLiteral("ReverbPush subscribe"));
}

void ReverbPush::_onSubscriptionSucceeded(const QString &channel)
{
    subscribedChannels.insert(channel);
    debugPrint(QStringLiteral("ReverbPush subscribed to ") + channel);
    _promoteIfFullySubscribed();
}

void ReverbPush::_onNotice(const QString &event, const std::optional<QString> &channel,
                           const nlohmann::ordered_json &payload)
{
    const std::optional<RealtimePurpose> purpose = _purposeForEvent(event, channel);
    // A copy: the handler may disconnect this client, which forgets the handler.
    const EventHandler handler = onEvent;
    if (!purpose || !handler)
        return;
    try {
        handler(*purpose, QString::fromStdString(dumpText(payload)));
    } catch (...) {
        debugPrint(QStringLiteral("ReverbPush event handler threw: ") + describeException(std::current_exception()));
    }
}

std::optional<RealtimePurpose> ReverbPush::_purposeForEvent(const QString &event,
                                                            const std::optional<QString> &channel) const
{
    if (!config)
        return std::nullopt;
    for (const RealtimeChannel &candidate : config->channels) {
        if (candidate.event != event)
            continue;
        if (!channel || candidate.wireName() == *channel)
            return candidate.purpose;
    }
    return std::nullopt;
}

QCoro::Task<> ReverbPush::_subscribeAll()
{
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    if (!config)
        co_return;
    const QString id = socketId.value_or(QString());
    if (id.isEmpty()) {
        _failConnection(QStringLiteral("connection_established carried no socket_id"));
        co_return;
    }
    const QList<RealtimeChannel> channels = config->channels;
    const QString authEndpoint = config->authEndpoint;
    // The socket this pass subscribes on. Once it has been replaced or dropped, what is left of the pass
    // belongs to a connection that no longer exists and must not fail the current one.
    const std::weak_ptr<PushSocket> passSocket = socket;
    for (const RealtimeChannel &channel : channels) {
        Json data;
        data["channel"] = channel.wireName().toStdString();
        if (channel.isPrivate) {
            const QString channelName = QStringLiteral("private-") + channel.name;
            const std::optional<QString> signature = co_await _authorize(authEndpoint, id, channelName);
            if (!socket || socket != passSocket.lock())
                co_return;
            if (!signature) {
                _failConnection(QStringLiteral("auth failed for ") + channelName);
                co_return;
            }
            data["auth"] = signature->toStdString();
        }
        _send(QStringLiteral("pusher:subscribe"), std::move(data));
    }
}

QCoro::Task<std::optional<QString>> ReverbPush::_authorize(QString endpoint, QString socketIdText, QString channelName)
{
    const std::shared_ptr<ReverbPush> self = weak_from_this().lock();
    if (endpoint.isEmpty())
        co_return std::nullopt;

    AuthAnswer answer;
    std::exception_ptr error;
    try {
        const QUrl url(endpoint);
        // The device token goes to web addresses only, never to a file or some other kind of URL.
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
            throw std::runtime_error("not a usable authorisation address");
        QNetworkRequest request(url);
        request.setRawHeader(QByteArrayLiteral("X-Bridge-Token"), bridgeToken.value_or(QString()).toUtf8());
        request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
        request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
        // The token travels in a header; a redirect may not carry it to another origin.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

        Json body;
        body["socket_id"] = socketIdText.toStdString();
        body["channel_name"] = channelName.toStdString();
        answer = co_await scheduler->withTimeout(
            authClient(std::move(request), QByteArray::fromStdString(dumpText(body)), authTimeout), authTimeout);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        debugPrint(QStringLiteral("ReverbPush auth for ") + channelName + QStringLiteral(" threw: ") +
                   describeException(error));
        co_return std::nullopt;
    }
    if (answer.status < 200 || answer.status > 299) {
        debugPrint(QStringLiteral("ReverbPush auth for ") + channelName + QStringLiteral(" failed: HTTP ") +
                   QString::number(answer.status));
        co_return std::nullopt;
    }
    const Json decoded = parseText(answer.body.toStdString());
    if (decoded.is_discarded()) {
        // The body itself is not repeated: it may hold a signature.
        debugPrint(QStringLiteral("ReverbPush auth for ") + channelName +
                   QStringLiteral(" threw: the answer is not JSON"));
        co_return std::nullopt;
    }
    if (!decoded.is_object())
        co_return std::nullopt;
    const auto auth = decoded.find("auth");
    if (auth == decoded.end() || !auth->is_string() || auth->get_ref<const std::string &>().empty())
        co_return std::nullopt;
    co_return QString::fromStdString(auth->get_ref<const std::string &>());
}

void ReverbPush::_promoteIfFullySubscribed()
{
    if (!config || connected)
        return;
    for (const RealtimeChannel &channel : config->channels) {
        if (!subscribedChannels.contains(channel.wireName()))
            return;
    }
    connected = true;
    connectedAt = scheduler->monotonicNow();
    if (handshake && !handshake->isDone())
        handshake->succeed(true);
    // Whoever awaited the attempt has just run and may have disconnected meanwhile.
    if (connected)
        _notifyConnectionChange(true);
}
