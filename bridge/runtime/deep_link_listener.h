#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

class DeepLinkService;

// Turns pairing links from the platform's deep-link service into pairing codes for the app shell.
class DeepLinkListener {
public:
    explicit DeepLinkListener(DeepLinkService &links);
    ~DeepLinkListener();

    // Hands the launch link's code, then every later link's code, to `onCode`. Links that are not pairing
    // links are ignored; a failing service leaves the app simply not reacting to links.
    QCoro::Task<> start(std::function<void(const QString &code)> onCode);
    QCoro::Task<> stop();

    bool isListening() const { return subscription_ != nullptr; }

private:
    DeepLinkService &links_;
    // The context of the connection to later links; null before `start` and after `stop`.
    std::unique_ptr<QObject> subscription_;
};
