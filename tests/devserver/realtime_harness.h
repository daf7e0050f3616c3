#pragma once

#include "devserver_harness.h"

#include "devserver/realtime_service.h"

#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

#include <functional>
#include <vector>

// A raw WebSocket client of the push service that keeps every frame it got, parsed.
class PusherTestSocket {
public:
    PusherTestSocket()
    {
        // Handlers first: a frame that comes with the handshake must not be missed.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            frames.push_back(nlohmann::json::parse(text.toStdString(), nullptr, false));
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    }

    // Opens ws://…/app/<key>?protocol=7 (or the given path and query) and waits until the socket is open.
    bool open(const QUrl &service, const QString &key, const QString &query = QStringLiteral("protocol=7&client=test"),
              const QString &path = {})
    {
        QUrl url = service;
        url.setPath(path.isEmpty() ? QStringLiteral("/app/") + key : path);
        url.setQuery(query);
        socket.open(url);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState || closed; }, 5000) &&
               !closed;
    }

    // Waits for the first frame (from `from` on) that matches; null when none came within 5 s.
    nlohmann::json waitFor(const std::function<bool(const nlohmann::json &)> &matches, size_t from = 0)
    {
        nlohmann::json found;
        (void)QTest::qWaitFor(
            [&] {
                for (size_t i = from; i < frames.size(); ++i) {
                    if (frames[i].is_object() && matches(frames[i])) {
                        found = frames[i];
                        return true;
                    }
                }
                return false;
            },
            5000);
        return found;
    }

    nlohmann::json waitForEvent(const std::string &event, size_t from = 0)
    {
        return waitFor([&](const nlohmann::json &frame) { return frame.value("event", "") == event; }, from);
    }

    // The socket id from connection_established, whose data is JSON text.
    QString established()
    {
        const nlohmann::json frame = waitForEvent("pusher:connection_established");
        if (!frame.is_object() || !frame["data"].is_string())
            return {};
        const auto data = nlohmann::json::parse(frame["data"].get<std::string>(), nullptr, false);
        return data.is_object() ? QString::fromStdString(data.value("socket_id", "")) : QString();
    }

    void send(const nlohmann::json &frame) { socket.sendTextMessage(QString::fromStdString(frame.dump())); }

    void subscribe(const QString &channel, const QString &auth = {})
    {
        nlohmann::json data = {{"channel", channel.toStdString()}};
        if (!auth.isEmpty())
            data["auth"] = auth.toStdString();
        send({{"event", "pusher:subscribe"}, {"data", data}});
    }

    int countEvent(const std::string &event) const
    {
        return int(std::count_if(frames.begin(), frames.end(), [&](const nlohmann::json &frame) {
            return frame.is_object() && frame.value("event", "") == event;
        }));
    }

    std::vector<nlohmann::json> frames;
    bool closed = false;
    // Last, so it goes first and a disconnection it reports on the way out finds the rest still there.
    QWebSocket socket;
};

// The reference server with its push service, both on 127.0.0.1 with free ports.
class RealtimeHarness : public DevServerHarness {
public:
    RealtimeHarness()
        : realtime(server, RealtimeOptions{QStringLiteral("1"), QStringLiteral("test-key"), "test-secret"})
    {
        if (!realtime.start(QHostAddress::LocalHost, 0))
            throw std::runtime_error("the push service could not listen");
    }

    // A device's token and id.
    std::pair<QString, int> pairDevice(const QString &name = QStringLiteral("Kitchen Mac"))
    {
        const QString token = pair(name);
        const int id = call("GET", "/api/bridge/session", nullptr, token).json["device"].value("id", 0);
        return {token, id};
    }

    DevAnswer authorize(const QString &token, const QString &socketId, const QString &channel)
    {
        return call("POST", "/api/bridge/broadcasting/auth",
                    {{"socket_id", socketId.toStdString()}, {"channel_name", channel.toStdString()}}, token);
    }

    // An established socket subscribed to the device's channel with a signature from the endpoint.
    bool connectDevice(PusherTestSocket &client, const QString &token, int deviceId)
    {
        if (!client.open(realtime.url(), realtime.key()))
            return false;
        const QString socketId = client.established();
        const QString channel = QStringLiteral("private-bridge.%1").arg(deviceId);
        const DevAnswer auth = authorize(token, socketId, channel);
        client.subscribe(channel, QString::fromStdString(auth.json.value("auth", "")));
        return client.waitForEvent("pusher_internal:subscription_succeeded").is_object();
    }

    RealtimeService realtime;
};
