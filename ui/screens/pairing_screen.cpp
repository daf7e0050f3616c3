/*
 * Keeps the pairing form's state and runs one pairing attempt at a time. Stored addresses are
 * loaded when the screen is made; after that, each accepted edit announces itself through the
 * single `changed` signal. An attempt goes from connectDevice through _canConnect to _pair, which
 * pairs, remembers the server and then calls onPaired. Its failures end up in the error line or,
 * when unexpected, are rethrown.
 */
#include "pairing_screen.h"

#include "bridge/core/start_unawaited.h"
#include "bridge/server/bridge_api_exception.h"
#include "bridge/settings/settings_store.h"
#include "plugins/preferences/preferences.h"
#include "plugins/secure_store/secure_store.h"

#include <QPointer>
#include <QUrl>

PairingScreen::PairingScreen(std::optional<QString> initialCode, OnPaired onPaired, PairingService pairing,
                             QObject *parent)
    : ScreenPage(parent), onPaired_(std::move(onPaired)), pairing_(std::move(pairing)),
      codeText_(initialCode.value_or(QString())) // a link's code, which the shell has put through filterCode
{
    startUnawaited(_restore(), QStringLiteral("[bridge] pairing screen restore"));
}

void PairingScreen::dispose()
{
    ScreenPage::dispose();
}

void PairingScreen::setServerText(const QString &text)
{
    // Setting the same text again sends no signal, so a field bound both ways does not echo its
    // own value.
    if (serverText_ == text)
        return;
    serverText_ = text;
    _rebuild();
}

void PairingScreen::setNameText(const QString &text)
{
    if (nameText_ == text)
        return;
    nameText_ = text;
    _rebuild();
}

QString PairingScreen::filterCode(const QString &typed)
{
    // Filtering comes before the cut, so separators use up no places: "ab-12 cd34ef" becomes
    // "AB12CD34". The ASCII test also drops letters such as é, which isLetterOrNumber alone would
    // accept.
    QString code;
    for (const QChar c : typed) {
        if (c.unicode() < 128 && c.isLetterOrNumber())
            code.append(c);
    }
    return code.left(maxCodeLength).toUpper();
}

void PairingScreen::editCode(const QString &typed)
{
    const QString code = filterCode(typed);
    // Notified even when the filtered text equals the old one, so the field drops what was refused.
    codeText_ = code;
    _rebuild();
}

QString PairingScreen::currentServer() const
{
    return SettingsStore::normaliseServerUrl(serverText_);
}

bool PairingScreen::_canConnect() const
{
    if (busy_)
        return false;
    // "AB1" is too short and "AB12" is enough. The address is only checked for not being blank,
    // not for being a valid URL.
    return codeText_.trimmed().size() >= minCodeLength && !serverText_.trimmed().isEmpty();
}

void PairingScreen::_useServer(const QString &address)
{
    // Unlike typing an address, choosing one also clears the error left by the last attempt.
    serverText_ = address;
    error_.reset();
    _rebuild();
}

QString PairingScreen::shortLabel(const QString &address)
{
    const QUrl url(address, QUrl::TolerantMode);
    // Text without a host is shown whole: "localhost:8080" parses with "localhost" as its scheme,
    // so it comes back unchanged.
    if (!url.isValid() || url.host().isEmpty())
        return address;
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == QStringLiteral("http") ? 80 : scheme == QStringLiteral("https") ? 443 : -1;
    if (url.port() != -1 && url.port() != defaultPort)
        return url.host() + QLatin1Char(':') + QString::number(url.port());
    return url.host();
}

QCoro::Task<> PairingScreen::_restore()
{
    QPointer<PairingScreen> self(this);
    const QString stored = co_await SettingsStore::serverUrl();
    const QStringList recent = co_await SettingsStore::recentServers();
    // Both reads finish before any member is touched, so one check after them is enough.
    if (!self || !self->isShown())
        co_return;
    // With nothing stored the field starts at the production address. The code field is left
    // alone, which keeps a link's code.
    self->serverText_ = stored.isEmpty() ? productionServerUrl() : stored;
    self->recentServers_ = recent;
    self->_rebuild();
}

void PairingScreen::connectDevice()
{
    // _pair sets the busy flag before its first await, so a second press during an attempt stops
    // here.
    if (!_canConnect())
        return;
    startUnawaited(_pair(), QStringLiteral("[bridge] pairing"));
}

QCoro::Task<> PairingScreen::_pair()
{
    // Everything the attempt needs is copied first: the screen may be gone when an await returns.
    QPointer<PairingScreen> self(this);
    // Evaluated anew at each use, because every await, onPaired included, may take the page off
    // the stack.
    const auto stillShown = [self] { return self && self->isShown(); };
    busy_ = true;
    error_.reset();
    _rebuild();

    const QString server = SettingsStore::normaliseServerUrl(serverText_);
    const QString code = codeText_;
    const QString name = nameText_;
    const PairingService pairing = pairing_;
    const OnPaired onPaired = onPaired_;

    std::exception_ptr other;
    std::optional<QString> notStored;
    try {
        // The order matters: an address is remembered only after pairing with it succeeded. If the
        // page has gone by then, the address is still remembered but onPaired is skipped.
        co_await pairing.pair(code, name, server);
        co_await SettingsStore::rememberServer(server);
        if (stillShown())
            co_await onPaired();
    } catch (const BridgeApiException &error) {
        if (stillShown()) {
            self->error_ = error.message;
            self->_rebuild();
        }
    } catch (const SecureStoreError &error) {
        notStored = QString::fromUtf8(error.what());
    } catch (const PreferencesError &error) {
        notStored = QString::fromUtf8(error.what());
    } catch (...) {
        // Held rather than thrown on, so that the busy flag is cleared first.
        other = std::current_exception();
    }
    if (notStored && stillShown()) {
        // The server has used the code up: a new attempt needs a new one.
        self->error_ =
            QStringLiteral("The server accepted the code, but this computer could not store the pairing (%1). "
                           "Fix that and connect again with a new code.")
                .arg(*notStored);
    }
    if (stillShown()) {
        // Reached after success and failure alike; the rebuild that follows also announces the
        // storage error set above.
        self->busy_ = false;
        self->_rebuild();
    }
    if (other)
        std::rethrow_exception(other);
}
