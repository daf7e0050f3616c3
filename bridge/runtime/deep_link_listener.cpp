/*
 * Passes pairing codes from deep links to one callback. `start` first handles the link the app was
 * launched with, then subscribes to later ones; both go through
 * `PairingService::codeFromDeepLink`. `stop` destroys the connection's context object, which ends
 * the subscription.
 */
#include "deep_link_listener.h"

#include "bridge/core/debug_output.h"
#include "bridge/server/pairing_service.h"
#include "plugins/deep_links/deep_link_service.h"

DeepLinkListener::DeepLinkListener(DeepLinkService &service) : links_(service)
{}

DeepLinkListener::~DeepLinkListener() = default;

QCoro::Task<> DeepLinkListener::start(std::function<void(const QString &code)> onCode)
{
    try {
        if (const auto code = PairingService::codeFromDeepLink(links_.initialLink()))
            onCode(*code);

        auto context = std::make_unique<QObject>();
        QObject::connect(&links_, &DeepLinkService::linkReceived, context.get(), [onCode](const QString &link) {
            // Needs its own handler: the slot runs after `start` has returned, and an exception
            // must not escape into Qt's signal delivery.
            try {
                if (const auto code = PairingService::codeFromDeepLink(link))
                    onCode(*code);
            } catch (const std::exception &error) {
                debugPrint(QStringLiteral("[bridge] deep link ignored: ") + QString::fromUtf8(error.what()));
            }
        });
        subscription_ = std::move(context);
    } catch (const std::exception &error) {
        debugPrint(QStringLiteral("[bridge] deep links unavailable: ") + QString::fromUtf8(error.what()));
    }
    co_return;
}

QCoro::Task<> DeepLinkListener::stop()
{
    subscription_.reset();
    co_return;
}
