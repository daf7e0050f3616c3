/*
 * Turns HTTP calls into calls on the RealtimeService that the server state points to, and the
 * results into JSON answers. One entry point has a device's channel subscription signed; the other
 * picks an admin action by route and method. Both look at state.realtime first, because the
 * service enters itself there when built and takes itself out when destroyed. A fault request that
 * breaks a rule checked here throws an HttpError, which the handlers leave to their caller.
 */
#include "realtime_routes.h"
#include "std_text.h"

#include "realtime_service.h"

#include <QUrlQuery>

using ordered_json = nlohmann::ordered_json;

namespace {

HttpAnswer noRealtime()
{
    return messageAnswer(404, QStringLiteral("There is no realtime service."));
}

// Pusher's own clients post a form; the bridge posts JSON.
std::pair<QString, QString> socketAndChannel(const HttpCall &call)
{
    // Only the start of the header is compared, so a charset parameter after the type does no
    // harm.
    if (call.header("Content-Type").startsWith("application/x-www-form-urlencoded")) {
        // Form encoding writes spaces as "+", which QUrlQuery leaves alone.
        const QUrlQuery form(QString::fromUtf8(QByteArray(call.body).replace('+', ' ')));
        // The plus signs were replaced before this decodes the percent escapes, so a "%2B" still
        // arrives as a plus. A missing field gives an empty string, which authorize() does not
        // sign.
        return {form.queryItemValue(QStringLiteral("socket_id"), QUrl::FullyDecoded),
                form.queryItemValue(QStringLiteral("channel_name"), QUrl::FullyDecoded)};
    }
    const nlohmann::json body = call.jsonBody();
    return {requiredText(body, "socket_id"), requiredText(body, "channel_name")};
}

// The answer to both setting and clearing faults. A null "auth_endpoint" means that no override is
// set and devices are given the server's own address.
ordered_json faultState(const RealtimeService &realtime)
{
    return {{"silent", realtime.isSilent()},
            {"refuse_auth", realtime.refusesAuthorisation()},
            {"hidden", realtime.isHidden()},
            {"auth_endpoint",
             realtime.authEndpoint().isEmpty() ? ordered_json() : ordered_json(text(realtime.authEndpoint()))}};
}

// Lasting faults are switched by their keys; "drop" and "error" act once, on the sockets open now.
HttpAnswer addFaults(RealtimeService &realtime, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    if (const auto silent = optionalBool(body, "silent"))
        realtime.setSilent(*silent);
    if (const auto refuse = optionalBool(body, "refuse_auth"))
        realtime.setRefuseAuthorisation(*refuse);
    if (const auto hidden = optionalBool(body, "hidden"))
        realtime.setHidden(*hidden);
    if (const auto endpoint = optionalText(body, "auth_endpoint"))
        realtime.setAuthEndpoint(*endpoint);
    // Read after the switches above, so the answer shows their new values; the counts of the
    // one-time faults are added to it below.
    ordered_json answer = faultState(realtime);
    if (body.contains("error") && !body["error"].is_null()) {
        const nlohmann::json &error = body["error"];
        if (!error.is_object())
            throw HttpError{422, QStringLiteral("\"error\" must be an object.")};
        std::optional<int> code;
        if (const auto given = optionalInteger(error, "code"))
            code = int(*given);
        const QString message = optionalText(error, "message").value_or(QStringLiteral("Injected error"));
        const bool close = optionalBool(error, "close").value_or(false);
        // {"code": 4100, "close": true} passes, while "close" without a code, or with 1000, is
        // answered 422. Without "close" the code may be absent or lie outside the range.
        if (close && (!code || *code < 4000 || *code > 4999))
            throw HttpError{422, QStringLiteral("Closing needs an error \"code\" from 4000 to 4999.")};
        answer["errors_sent"] = realtime.sendError(code, message, close);
    }
    // Dropping comes after the error, since aborted sockets could no longer receive it.
    if (optionalBool(body, "drop").value_or(false))
        answer["dropped"] = realtime.dropAll();
    return jsonAnswer(200, answer);
}

HttpAnswer publish(RealtimeService &realtime, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    const QString channel = requiredText(body, "channel");
    const QString event = requiredText(body, "event");
    // Data goes out as JSON text, as the protocol's servers send it; an object is written out first.
    QString data;
    // A string is passed on as it is, without a second pair of quotes; {"a": 1} becomes the text
    // {"a":1}, and missing data becomes {}.
    if (body.contains("data") && body["data"].is_string())
        data = QString::fromStdString(body["data"].get<std::string>());
    else
        data = QString::fromStdString(body.value("data", nlohmann::json::object()).dump());
    return jsonAnswer(200, {{"delivered", realtime.publish(channel, event, data)}});
}

HttpAnswer connections(const RealtimeService &realtime)
{
    ordered_json list = ordered_json::array();
    for (const RealtimeConnection &connection : realtime.connections()) {
        ordered_json channels = ordered_json::array();
        for (const QString &channel : connection.channels)
            channels.push_back(text(channel));
        // The id is empty for a socket that was refused or that opened during silence, and is
        // shown as null.
        list.push_back({{"socket_id", connection.socketId.isEmpty() ? ordered_json(nullptr)
                                                                    : ordered_json(text(connection.socketId))},
                        {"channels", channels}});
    }
    return jsonAnswer(200, {{"connections", list}});
}

} // namespace

HttpAnswer handleChannelAuthorisation(DevServerState &state, const DeviceRecord &device, const HttpCall &call)
{
    if (!state.realtime)
        return noRealtime();
    const auto [socketId, channel] = socketAndChannel(call);
    HttpAnswer answer = state.realtime->authorize(device, socketId, channel);
    // Any status but 200 is logged as refused, be it a malformed socket id or a channel of another
    // device.
    state.log(QStringLiteral("Device %1 asked to subscribe to %2: %3")
                  .arg(device.id)
                  .arg(channel, answer.status == 200 ? QStringLiteral("signed") : QStringLiteral("refused")));
    return answer;
}

HttpAnswer handleRealtimeAdmin(DevServerState &state, const QString &route, const HttpCall &call)
{
    if (!state.realtime)
        return noRealtime();
    RealtimeService &realtime = *state.realtime;
    if (route == QLatin1String("connections") && call.method == "GET")
        return connections(realtime);
    if (route == QLatin1String("faults") && call.method == "POST")
        return addFaults(realtime, call);
    if (route == QLatin1String("faults") && call.method == "DELETE") {
        // Undoes the lasting faults only; sockets that were dropped or closed have to connect
        // again by themselves.
        realtime.setSilent(false);
        realtime.setRefuseAuthorisation(false);
        realtime.setHidden(false);
        realtime.setAuthEndpoint({});
        return jsonAnswer(200, faultState(realtime));
    }
    if (route == QLatin1String("events") && call.method == "POST")
        return publish(realtime, call);
    // A known route with the wrong method ends here too, so it is answered 404 and not 405.
    return messageAnswer(404, QStringLiteral("Not found."));
}
