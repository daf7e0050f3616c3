/*
 * Checks and tidies what the user entered, exchanges the code for a device token through redeem_,
 * and stores the token together with the server address. Input problems are thrown before the
 * exchange starts. Codes arriving by link are extracted separately and come back in the same
 * trimmed, upper-case form that pair sends.
 */
#include "pairing_service.h"

#include "bridge/server/bridge_api_client.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/settings/settings_store.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

PairingService::PairingService(Redeem redeem) : redeem_(std::move(redeem))
{
    // Calling an empty std::function would throw, so the default is filled in here and pair can
    // call redeem_ unchecked.
    if (!redeem_) {
        redeem_ = [](QString code, QString deviceName, QString serverUrl) {
            return BridgeApiClient::redeem(std::move(code), std::move(deviceName), std::move(serverUrl));
        };
    }
}

std::optional<QString> PairingService::serverAddressProblem(const QString &serverUrl)
{
    // Without a scheme the address is taken as https (SettingsStore::normaliseServerUrl). Any other scheme
    // would only end in "Could not reach the server.", which sends the user looking for the wrong fault.
    const QString address = serverUrl.trimmed();
    if (!address.contains(QLatin1String("://")))
        return std::nullopt;
    const QString scheme = address.section(QLatin1String("://"), 0, 0).toLower();
    if (scheme == QStringLiteral("https") || scheme == QStringLiteral("http"))
        return std::nullopt;
    return QStringLiteral("The server address must begin with https:// or http://.");
}

QCoro::Task<QString> PairingService::pair(QString code, QString deviceName, QString serverUrl) const
{
    static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
    const QString server = serverUrl.trimmed().remove(trailingSlashes);
    if (server.isEmpty())
        throw BridgeApiException(QStringLiteral("Set the server address before pairing."));
    if (const std::optional<QString> problem = serverAddressProblem(server))
        throw BridgeApiException(*problem);
    const QString normalisedCode = code.trimmed().toUpper();
    QString name = deviceName.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Bridge device");

    const PairingResult result = co_await redeem_(normalisedCode, name, server);
    // Checked before storing, so an answer without a token does not replace a stored pairing.
    if (result.token.isEmpty())
        throw BridgeApiException(QStringLiteral("The server did not return a device token."));

    co_await SettingsStore::storePairing(server, result.token);
    co_return result.deviceName;
}

std::optional<QString> PairingService::codeFromDeepLink(const std::optional<QString> &link)
{
    if (!link)
        return std::nullopt;
    const QString trimmed = link->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().toLower() != QStringLiteral("quillbeam"))
        return std::nullopt;
    const bool pairHost = url.host().toLower() == QStringLiteral("pair");
    const bool pairPath = QString(url.path()).remove(QLatin1Char('/')) == QStringLiteral("pair");
    if (!pairHost && !pairPath)
        return std::nullopt;
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("code")))
        return std::nullopt;
    // Trimming follows the percent-decoding, so a code of only "%20" counts as empty and gives
    // nothing.
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).trimmed();
    if (code.isEmpty())
        return std::nullopt;
    return code.toUpper();
}
