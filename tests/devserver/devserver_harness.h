/*
 * Runs the reference server and an HTTP client side by side, so tests can exercise the bridge and
 * admin routes over a real connection. Requests go through one coroutine, send(), which turns the
 * reply into a DevAnswer; call() waits for it, and the helpers for pairing, printers, jobs and
 * acknowledgements build on call(). The virtual clock is shared with the server, so a test moves
 * the server's time by hand. Most helpers return only the part of the answer a test needs and do
 * not check the status.
 */
#pragma once

#include "devserver/dev_server.h"

#include "support/virtual_scheduler.h"

#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <nlohmann/json.hpp>

#include <memory>

// What a client got back from the reference server.
struct DevAnswer {
    int status = 0; // 0: no HTTP answer at all
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray contentType;
    QByteArray raw;
    nlohmann::json json; // the body when it is JSON, else null

    // Empty when the body is not a JSON object, has no message or has one that is not a string.
    // The order of the checks matters: indexing a const object by a missing key is undefined, and
    // get<std::string>() throws on another type.
    QString message() const
    {
        return json.is_object() && json.contains("message") && json["message"].is_string()
                   ? QString::fromStdString(json["message"].get<std::string>())
                   : QString();
    }
};

// The reference server on 127.0.0.1 with a free port and a virtual clock, and a real HTTP client to talk to it.
class DevServerHarness {
public:
    // The clock is declared before the server and so is built first; withClock() needs it. A
    // scheduler already set in the options is replaced.
    explicit DevServerHarness(DevServerOptions options = {})
        : clock(std::make_shared<VirtualScheduler>()), server(withClock(std::move(options), clock))
    {
        // Port 0 lets the system choose a free port, which url() then has to supply to send().
        if (!server.start(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the reference server could not listen");
    }

    // The arguments are taken by value because the coroutine suspends at co_await: references to a
    // caller's temporaries could dangle by the time it resumes. A timeout of 0 means none is set.
    QCoro::Task<DevAnswer> send(QByteArray method, QString path, nlohmann::json body = nullptr, QString token = {},
                                int transferTimeoutMs = 0)
    {
        QNetworkRequest request(server.url().resolved(QUrl(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Accept", "application/json");
        if (!token.isEmpty())
            request.setRawHeader("X-Bridge-Token", token.toUtf8());
        if (transferTimeoutMs > 0)
            request.setTransferTimeout(transferTimeoutMs);
        // A null body sends no bytes at all rather than the text "null"; json::object() sends
        // "{}".
        const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, payload));
        co_await reply.get();

        DevAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        // A reply that failed or was aborted may already be closed, and then there is nothing to
        // read; raw stays empty.
        if (reply->isOpen())
            answer.raw = reply->readAll();
        // The last argument turns exceptions off, so an HTML page or an empty body gives a
        // discarded value, which becomes null below.
        answer.json = nlohmann::json::parse(answer.raw.constBegin(), answer.raw.constEnd(), nullptr, false);
        if (answer.json.is_discarded())
            answer.json = nullptr;
        co_return answer;
    }

    // Sends and runs the event loop until the answer is in.
    DevAnswer call(const QByteArray &method, const QString &path, const nlohmann::json &body = nullptr,
                   const QString &token = {})
    {
        // Passes no transfer timeout, so it suits only requests that will be answered or dropped.
        // For others use send() with a timeout.
        return QCoro::waitFor(send(method, path, body, token));
    }

    QString newPairingCode()
    {
        // The fallback covers only a missing key: value() throws when the answer is not a JSON
        // object.
        return QString::fromStdString(call("POST", "/admin/pairing-codes").json.value("code", std::string()));
    }

    // Pairs a device and returns its token.
    QString pair(const QString &name = QStringLiteral("Kitchen Mac"))
    {
        // Asks for a new code on each call, so several devices can be paired on one server.
        const DevAnswer answer = call("POST", "/api/bridge/pair/redeem",
                                      {{"code", newPairingCode().toStdString()},
                                       {"device_name", name.toStdString()},
                                       {"platform", "macos"},
                                       {"capabilities", {"print_relay", "background"}}});
        return QString::fromStdString(answer.json.value("token", std::string()));
    }

    void addPrinter(int id, const QString &ip = QStringLiteral("192.168.1.50"))
    {
        // The name follows from the id, 1 giving "Printer 1", and the paper width is fixed at 80.
        // Tests compare both, so changing them here breaks those tests.
        call("POST", "/admin/printers",
             {{"id", id}, {"name", "Printer " + std::to_string(id)}, {"ip", ip.toStdString()}, {"paper_width_mm", 80}});
    }

    int queueJob(int printerId, const std::string &escpos = "G0AK")
    {
        // Returns 0 if the answer holds no id.
        return call("POST", "/admin/jobs", {{"printer_id", printerId}, {"escpos", escpos}}).json.value("id", 0);
    }

    // The ids of the jobs a pull handed out.
    std::vector<int> pull(const QString &token, const std::vector<int> &printerIds, int limit = 5)
    {
        const DevAnswer answer =
            call("POST", "/api/bridge/print/pull", {{"reachable_printer_ids", printerIds}, {"limit", limit}}, token);
        // Keeps the server's order, which tests compare with the order of queueing.
        std::vector<int> ids;
        for (const auto &job : answer.json.value("jobs", nlohmann::json::array()))
            ids.push_back(job.value("id", 0));
        return ids;
    }

    DevAnswer ack(const QString &token, int jobId, const nlohmann::json &body)
    {
        return call("POST", QStringLiteral("/api/bridge/print/jobs/%1/ack").arg(jobId), body, token);
    }

    // The admin view of one job.
    nlohmann::json job(int jobId)
    {
        // value() returns a copy of the array, so the loop does not depend on the answer, which is
        // gone by then.
        for (const auto &job : call("GET", "/admin/jobs").json.value("jobs", nlohmann::json::array())) {
            if (job.value("id", 0) == jobId)
                return job;
        }
        // Null for an unknown id. Looking up a key in the returned temporary then gives null, so a
        // comparison fails without a crash.
        return nullptr;
    }

    // The same object the server holds as its scheduler: advancing it here moves the server's
    // time.
    std::shared_ptr<VirtualScheduler> clock;
    DevServer server;
    QNetworkAccessManager network;

private:
    // Static because it runs while the harness is still being built, as part of initializing the
    // server.
    static DevServerOptions withClock(DevServerOptions options, std::shared_ptr<VirtualScheduler> clock)
    {
        options.scheduler = std::move(clock);
        return options;
    }
};
