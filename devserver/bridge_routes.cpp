/*
 * Answers the API that a paired bridge device uses: it trades a pairing code for a token,
 * describes the session and printers, hands out jobs and takes their acknowledgements.
 * handleBridgeCall lets pairing through without a token, finds the device for any other call, and
 * leaves the choice of handler to routeForDevice. A job moves in two steps: pull claims it for the
 * calling device, and ack must then come from the device that holds it. The printers and pull
 * answers also carry the poll policy set on the admin side.
 */
#include "bridge_routes.h"
#include "std_text.h"

#include "realtime_routes.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

using ordered_json = nlohmann::ordered_json;

namespace {

// Both the ceiling and the default of a pull's "limit".
constexpr int kMaxPullLimit = 5;
const QLatin1String kPrefix("/api/bridge/");

// Capabilities are kept as texts; anything else a client sends is kept as its JSON text.
QStringList capabilityTexts(const nlohmann::json &body)
{
    // A missing list and an explicit null both mean no capabilities; any other value that is not a
    // list is refused.
    const auto found = body.find("capabilities");
    if (found == body.end() || found->is_null())
        return {};
    if (!found->is_array())
        throw HttpError{422, QStringLiteral("\"capabilities\" must be a list.")};
    QStringList texts;
    // dump() would put quotes around a string, so strings are taken directly: "cut" stays cut,
    // while the number 3 becomes the text 3.
    for (const auto &element : *found)
        texts << QString::fromStdString(element.is_string() ? element.get<std::string>() : element.dump());
    return texts;
}

// Reads the whole body before the code is tried, so a malformed capability list is refused with
// 422 without touching the pairing code.
HttpAnswer redeem(DevServerState &state, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    // Codes are compared in upper case without surrounding blanks, so " ab12 " typed by hand is
    // looked up as "AB12". A missing code becomes empty and is turned down below like a wrong one.
    const QString code = optionalText(body, "code").value_or(QString()).trimmed().toUpper();
    const QString name = optionalText(body, "device_name").value_or(QStringLiteral("Unnamed device"));
    const QString platform = optionalText(body, "platform").value_or(QString());
    const QStringList capabilities = capabilityTexts(body);
    // Must come before redeem(), so that a caller over the limit is turned away without its code
    // being tried, even a valid one.
    if (state.pairingCodes.throttled())
        return messageAnswer(429, QStringLiteral("Too many pairing attempts. Wait a minute and try again."));
    // Unknown, used and expired codes get the same answer: the caller learns nothing about other codes.
    if (code.isEmpty() || !state.pairingCodes.redeem(code))
        return messageAnswer(422, QStringLiteral("That pairing code is not valid or has expired."));

    const auto issued = state.devices.add(name, platform, capabilities);
    state.log(QStringLiteral("Paired device %1 \"%2\" (%3)").arg(issued.deviceId).arg(name, platform));
    HttpAnswer answer =
        jsonAnswer(201, {{"token", text(issued.token)}, {"device", {{"id", issued.deviceId}, {"name", text(name)}}}});
    // handleBridgeCall returns this answer directly and names the device only on answers to calls
    // made with a token, so the new id has to be set here.
    answer.deviceId = issued.deviceId;
    return answer;
}

ordered_json sessionOf(const DevServerState &state, const DeviceRecord &device)
{
    ordered_json capabilities = ordered_json::array();
    for (const QString &capability : device.capabilities)
        capabilities.push_back(text(capability));
    ordered_json session = {
        {"device",
         {{"id", device.id},
          {"name", text(device.name)},
          {"platform", text(device.platform)},
          {"capabilities", capabilities},
          {"profile", {{"id", 1}, {"name", text(state.profileName)}}}}},
        {"user", {{"id", 1}, {"name", text(state.userName)}}},
    };
    // The hook may be unset, and when set may return nothing for this device. In both cases the
    // session has no "realtime" key, rather than a null one.
    if (state.realtimeFor) {
        if (auto realtime = state.realtimeFor(device))
            session["realtime"] = std::move(*realtime);
    }
    return session;
}

// Shared by printers and pull so that both announce the same policy. The key is left out only for
// null; an empty object is sent as it is.
void addPoll(const DevServerState &state, ordered_json &answer)
{
    if (!state.poll.is_null())
        answer["poll"] = state.poll;
}

// An unset outlet or address leaves its key out, so a client must be ready for a printer without
// "ip".
ordered_json printerJson(const DevPrinter &printer)
{
    ordered_json json = {{"id", printer.id}, {"name", text(printer.name)}};
    if (printer.outletId)
        json["outlet_id"] = *printer.outletId;
    if (printer.ip)
        json["ip"] = text(*printer.ip);
    json["paper_width_mm"] = printer.paperWidthMm;
    return json;
}

HttpAnswer printers(const DevServerState &state)
{
    ordered_json list = ordered_json::array();
    for (const auto &[id, printer] : state.printers)
        list.push_back(printerJson(printer));
    ordered_json answer = {{"printers", list}};
    addPoll(state, answer);
    return jsonAnswer(200, answer);
}

// Missing or null gives an empty set, and repeated ids collapse: [3, 3, 7] becomes {3, 7}. A
// single entry that is not an integer refuses the whole list, so a pull never goes ahead with part
// of what the device sent.
QSet<int> printerIds(const nlohmann::json &body)
{
    const auto found = body.find("reachable_printer_ids");
    if (found == body.end() || found->is_null())
        return {};
    if (!found->is_array())
        throw HttpError{422, QStringLiteral("\"reachable_printer_ids\" must be a list of printer ids.")};
    QSet<int> ids;
    for (const auto &element : *found) {
        if (!element.is_number_integer())
            throw HttpError{422, QStringLiteral("\"reachable_printer_ids\" must be a list of printer ids.")};
        ids.insert(element.get<int>());
    }
    return ids;
}

HttpAnswer pull(DevServerState &state, const DeviceRecord &device, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    const QSet<int> ids = printerIds(body);
    // Clamped while still 64 bits wide and only then narrowed to int, so a huge number cannot wrap
    // round. No limit gives 5, 9 gives 5 and -2 gives 0.
    const int limit = int(std::clamp<qint64>(optionalInteger(body, "limit").value_or(kMaxPullLimit), 0, kMaxPullLimit));

    ordered_json jobs = ordered_json::array();
    // The claim happens here, before the answer is built, and nothing below takes it back. The
    // body and limit therefore have to be checked first, or a bad request could leave jobs claimed
    // that the device was never told about.
    for (const QueuedJob &job : state.jobs.claim(device.id, ids, limit)) {
        ordered_json printer = {{"id", job.printerId}};
        const auto known = state.printers.find(job.printerId);
        // The job keeps only the printer's id, so address and width are looked up at the time of
        // the pull. If the printer is not in the table, the job still goes out with the id alone.
        if (known != state.printers.end()) {
            if (known->second.ip)
                printer["ip"] = text(*known->second.ip);
            printer["paper_width_mm"] = known->second.paperWidthMm;
        }
        jobs.push_back({{"id", job.id},
                        {"printer", printer},
                        {"escpos", text(job.escpos)},
                        {"purpose", text(job.purpose)},
                        {"copies", 1}});
    }
    // Empty pulls are not logged, since a polling device would otherwise fill the log with lines
    // that say nothing.
    if (!jobs.empty())
        state.log(QStringLiteral("Device %1 claimed %2 job(s)").arg(device.id).arg(jobs.size()));
    ordered_json answer = {{"jobs", jobs}};
    addPoll(state, answer);
    return jsonAnswer(200, answer);
}

HttpAnswer ack(DevServerState &state, const DeviceRecord &device, int jobId, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    const auto success = optionalBool(body, "success");
    // "success" has no default: guessing either way would record an outcome that the device did
    // not report. The check comes before the queue is asked, so a refused body leaves the job as
    // it was.
    if (!success)
        throw HttpError{422, QStringLiteral("\"success\" must be true or false.")};
    const QString error = optionalText(body, "error").value_or(QString());
    const bool unreachable = optionalBool(body, "unreachable").value_or(false);

    // The queue decides and changes the job's state; this only translates its verdict. Each
    // refusal returns, so the log line and the 200 below are reached only for an accepted
    // acknowledgement. A repeated one gets 409 with its own message, which lets a client tell it
    // from a job held by someone else.
    switch (state.jobs.ack(jobId, device.id, *success, error, unreachable)) {
    case AckOutcome::accepted:
        break;
    case AckOutcome::unknownJob:
        return messageAnswer(404, QStringLiteral("There is no print job %1.").arg(jobId));
    case AckOutcome::notHolder:
        return messageAnswer(409, QStringLiteral("Print job %1 is not claimed by this device.").arg(jobId));
    case AckOutcome::alreadyAcknowledged:
        return messageAnswer(409, QStringLiteral("Print job %1 was already acknowledged.").arg(jobId));
    }
    // Success is tested first, so a body with both "success" and "unreachable" true is logged as
    // printed.
    const QString outcome = *success      ? QStringLiteral("printed")
                            : unreachable ? QStringLiteral("handed back as unreachable")
                                          : QStringLiteral("failed");
    state.log(QStringLiteral("Device %1: job %2 %3").arg(device.id).arg(jobId).arg(outcome));
    return jsonAnswer(200, {{"id", jobId}, {"acknowledged", true}});
}

HttpAnswer methodNotAllowed()
{
    return messageAnswer(405, QStringLiteral("That method is not allowed here."));
}

// Matches the path first and the method second, so a known path with the wrong method gives 405
// and an unknown path 404. A new route should keep that order.
HttpAnswer routeForDevice(DevServerState &state, const DeviceRecord &device, const QString &route, const HttpCall &call)
{
    const bool get = call.method == "GET";
    const bool post = call.method == "POST";
    if (route == QLatin1String("session"))
        return get ? jsonAnswer(200, sessionOf(state, device)) : methodNotAllowed();
    if (route == QLatin1String("printers"))
        return get ? printers(state) : methodNotAllowed();
    if (route == QLatin1String("print/pull"))
        return post ? pull(state, device, call) : methodNotAllowed();
    if (route == QLatin1String("broadcasting/auth"))
        return post ? handleChannelAuthorisation(state, device, call) : methodNotAllowed();
    if (route == QLatin1String("revoke")) {
        if (!post)
            return methodNotAllowed();
        // The device record is still read after this call, for the log line and by
        // handleBridgeCall for the answer's device id, so revoking must leave the caller's record
        // readable.
        state.devices.revoke(device.id);
        state.log(QStringLiteral("Device %1 revoked its token").arg(device.id));
        return jsonAnswer(200, {{"revoked", true}});
    }
    // Compiled once and reused for later calls. At most nine digits are accepted, so the largest
    // id, 999999999, fits an int and toInt() needs no check; a ten-digit id does not match and
    // ends in the 404.
    static const QRegularExpression ackRoute(QStringLiteral("^print/jobs/(\\d{1,9})/ack$"));
    if (const auto match = ackRoute.match(route); match.hasMatch())
        return post ? ack(state, device, match.captured(1).toInt(), call) : methodNotAllowed();
    return messageAnswer(404, QStringLiteral("Not found."));
}

} // namespace

HttpAnswer handleBridgeCall(DevServerState &state, const HttpCall &call)
{
    const QString route = call.path.mid(kPrefix.size());
    // Handled before the token lookup because a device that is still pairing has no token to show.
    if (route == QLatin1String("pair/redeem"))
        return call.method == "POST" ? redeem(state, call) : methodNotAllowed();

    const auto device = state.devices.findByToken(QString::fromUtf8(call.header("X-Bridge-Token")));
    // Comes before any route is examined, so without a valid token even an unknown path gets 401
    // instead of 404.
    if (!device)
        return messageAnswer(401, QStringLiteral("This device is not paired, or its token was revoked."));
    HttpAnswer answer = routeForDevice(state, *device, route, call);
    // Set in one place for whatever the route returned, including 404 and 405 answers. An
    // HttpError thrown by a handler skips this line and carries no device id.
    answer.deviceId = device->id;
    return answer;
}
