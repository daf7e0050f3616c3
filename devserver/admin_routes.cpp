/*
 * Serves the back office's calls: handleAdminCall strips the "/admin/" prefix, picks a handler by
 * route and method, and the handler reads the JSON body, works on the shared DevServerState and
 * builds the answer. The handlers keep nothing of their own, so a printer, job, fault or poll
 * policy set here is what later bridge calls meet. Bad input is turned down by throwing, and
 * DevServer::_route makes the answer out of the exception. Outage and realtime calls are handed on
 * to their own handlers.
 */
#include "admin_routes.h"
#include "std_text.h"

#include "realtime_routes.h"

using ordered_json = nlohmann::ordered_json;

namespace {

// The id comes from the caller, and an id already in use replaces that printer as a whole: a field
// left out the second time falls back to its default instead of keeping the old value.
HttpAnswer addPrinter(DevServerState &state, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    DevPrinter printer;
    printer.id = int(requiredInteger(body, "id"));
    printer.name = optionalText(body, "name").value_or(QString());
    if (const auto outlet = optionalInteger(body, "outlet_id"))
        printer.outletId = int(*outlet);
    printer.ip = optionalText(body, "ip");
    printer.paperWidthMm = int(optionalInteger(body, "paper_width_mm").value_or(80));
    state.addPrinter(printer);
    return jsonAnswer(201, {{"id", printer.id}});
}

// Takes no HttpCall because nothing is read from the request, so a POST without a body or a JSON
// Content-Type works too.
HttpAnswer issuePairingCode(DevServerState &state)
{
    return jsonAnswer(201, {{"code", text(state.pairingCodes.issue())}});
}

HttpAnswer queueJob(DevServerState &state, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    const int printerId = int(requiredInteger(body, "printer_id"));
    // Checked before anything is queued, so a job can't be stored for a printer the server doesn't
    // know.
    if (!state.printers.contains(printerId))
        throw HttpError{422, QStringLiteral("There is no printer %1.").arg(printerId)};
    // The bytes are passed on as given, so clients can be tested with text that is not base64.
    const QString escpos = requiredText(body, "escpos");
    const QString purpose = optionalText(body, "purpose").value_or(QStringLiteral("receipt"));
    return jsonAnswer(201, {{"id", state.queueJob(printerId, escpos, purpose)}});
}

// Keeps "device_id" in the answer as null when no device is involved, so readers find the key in
// each job and history entry.
ordered_json optionalDevice(std::optional<int> deviceId)
{
    return deviceId ? ordered_json(*deviceId) : ordered_json(nullptr);
}

// Not a pure read, although it serves a GET: JobQueue::jobs() first expires overdue claims, so
// listing can turn a claimed job into a failed one and add to its history.
HttpAnswer listJobs(DevServerState &state)
{
    ordered_json jobs = ordered_json::array();
    for (const QueuedJob &job : state.jobs.jobs()) {
        ordered_json history = ordered_json::array();
        for (const JobEvent &event : job.history) {
            ordered_json entry = {{"at", text(event.at.toUTC().toString(Qt::ISODateWithMs))},
                                  {"event", text(event.event)},
                                  {"device_id", optionalDevice(event.deviceId)}};
            // An empty detail drops the key altogether, unlike "error" below, which is sent as
            // null.
            if (!event.detail.isEmpty())
                entry["detail"] = text(event.detail);
            history.push_back(entry);
        }
        jobs.push_back({{"id", job.id},
                        {"printer_id", job.printerId},
                        {"purpose", text(job.purpose)},
                        {"state", text(jobStateText(job.state))},
                        {"device_id", optionalDevice(job.deviceId)},
                        {"unconfirmed", job.unconfirmed},
                        {"error", job.error.isEmpty() ? ordered_json(nullptr) : ordered_json(text(job.error))},
                        {"history", history}});
    }
    return jsonAnswer(200, {{"jobs", jobs}});
}

// The values are stored as given, not checked, so clients can be tested against odd policies.
HttpAnswer setPoll(DevServerState &state, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    if (optionalBool(body, "omit").value_or(false)) {
        state.poll = nullptr;
    } else {
        // Starts from an empty object, so the new policy replaces the old one rather than merging
        // with it: {"interval_seconds": 5} leaves no "interval_seconds_no_push" behind. An empty
        // body gives {}, which differs from the null that "omit" stores.
        state.poll = ordered_json::object();
        for (const char *key : {"interval_seconds", "interval_seconds_no_push"}) {
            if (body.contains(key))
                state.poll[key] = body[key];
        }
    }
    return jsonAnswer(200, {{"poll", state.poll}});
}

HttpAnswer addFault(DevServerState &state, const HttpCall &call)
{
    Fault fault = Fault::fromJson(call.jsonBody());
    state.log(QStringLiteral("Fault injected for %1").arg(fault.path));
    // The fault's end is reckoned from the scheduler's clock, the same one DevServer passes to
    // take(). The log line comes first because the fault is moved away here.
    state.faults.add(std::move(fault), state.scheduler().now());
    return jsonAnswer(201, ordered_json::object());
}

// As a server restored from a backup taken before any of its jobs: the queue is empty and job ids start
// again, while printers, pairings and tokens stay valid. A bridge is then offered new jobs under ids it
// has printed before.
HttpAnswer restartJobIds(DevServerState &state, const HttpCall &call)
{
    const nlohmann::json body = call.jsonBody();
    // Kept as 64 bits until the range check has passed, so a huge number is refused instead of
    // being cut down to some int that looks valid.
    const qint64 nextId = optionalInteger(body, "next_id").value_or(1);
    if (nextId < 1 || nextId > 999'999'999)
        throw HttpError{422, QStringLiteral("\"next_id\" must be between 1 and 999999999.")};
    const int forgotten = state.jobs.restartIds(int(nextId));
    state.log(QStringLiteral("Job ids restarted at %1; %2 jobs forgotten").arg(nextId).arg(forgotten));
    return jsonAnswer(200, {{"next_id", nextId}, {"forgotten", forgotten}});
}

} // namespace

// Expects a path that starts with "/admin/", as DevServer::_route ensures, because the prefix is
// cut off by length alone: "/admin/jobs/restart-ids" becomes "jobs/restart-ids". A known route
// with an unlisted method falls through to the 404 at the end.
HttpAnswer handleAdminCall(DevServerState &state, const HttpCall &call)
{
    const QString route = call.path.mid(QLatin1String("/admin/").size());
    const QByteArray &method = call.method;
    if (route == QLatin1String("printers") && method == "POST")
        return addPrinter(state, call);
    if (route == QLatin1String("pairing-codes") && method == "POST")
        return issuePairingCode(state);
    if (route == QLatin1String("jobs") && method == "POST")
        return queueJob(state, call);
    if (route == QLatin1String("jobs") && method == "GET")
        return listJobs(state);
    if (route == QLatin1String("jobs/restart-ids") && method == "POST")
        return restartJobIds(state, call);
    if (route == QLatin1String("poll") && method == "PUT")
        return setPoll(state, call);
    if (route == QLatin1String("faults") && method == "POST")
        return addFault(state, call);
    if (route == QLatin1String("faults") && method == "DELETE") {
        state.faults.clear();
        return jsonAnswer(200, ordered_json::object());
    }
    // Matched for any method; the handler gets the whole call and can tell the methods apart
    // itself.
    if (route == QLatin1String("outage"))
        return handleOutageAdmin(state, call);
    if (route.startsWith(QLatin1String("realtime/")))
        return handleRealtimeAdmin(state, route.mid(QLatin1String("realtime/").size()), call);
    return messageAnswer(404, QStringLiteral("Not found."));
}
