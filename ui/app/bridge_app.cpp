/*
 * Holds the stack of screen pages and decides what is on it: the console for a paired device, the
 * pairing screen otherwise. Changes go through _push(), _replaceAll() and back(), which update
 * `pages_` before they emit the signals that report the change. A page that leaves the stack is
 * disposed at once but stays allocated until release(), so a view can still be showing it. Pairing
 * codes from links are ignored until shown() has been called.
 */
#include "bridge_app.h"

#include "bridge/core/start_unawaited.h"
#include "bridge/runtime/bridge_runtime.h"
#include "bridge/host_link/daemon.h"
#include "bridge/runtime/deep_link_listener.h"
#include "bridge/runtime/update_service.h"
#include "plugins/deep_links/deep_link_service.h"
#include "ui/screens/pairing_screen.h"

#include <QFontDatabase>
#include <QPointer>

#include <algorithm>
#include <utility>

BridgeAppServices BridgeAppServices::defaults()
{
    return {&BridgeRuntime::instance(),   &UpdateService::instance(), &Daemon::instance(),
            &DeepLinkService::instance(), PairingService(),           ConsoleActions::defaults()};
}

BridgeApp::BridgeApp(bool isPaired, BridgeAppServices services, QObject *parent)
    : QObject(parent), paired(isPaired), services_(std::move(services)),
      deepLinks_(std::make_unique<DeepLinkListener>(*services_.links))
{
    // The stack starts with exactly one page, whatever the platform proposes.
    _push(_landing());
}

BridgeApp::~BridgeApp()
{
    // A destructor cannot await, so the stop is started and left to finish. The pages are disposed
    // here while the members still exist; as QObject children they are deleted later, by the base
    // destructor.
    startUnawaited(deepLinks_->stop(), QStringLiteral("[bridge] deep links stop"));
    for (ScreenPage *page : pages_)
        page->dispose();
}

QString BridgeApp::monospaceFamily()
{
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

QList<QObject *> BridgeApp::pages() const
{
    return QList<QObject *>(pages_.begin(), pages_.end());
}

void BridgeApp::shown()
{
    // Set before listening starts, so that a code delivered straight away is not dropped. Later
    // calls, such as for a rebuilt view, do not start the listener again.
    navigatorAvailable_ = true;
    if (listening_)
        return;
    listening_ = true;
    startUnawaited(deepLinks_->start([this](const QString &code) { _onPairingCode(code); }),
                   QStringLiteral("[bridge] deep links"));
}

ScreenPage *BridgeApp::_landing()
{
    if (paired)
        return _consoleHost();
    return _pairingScreen(std::nullopt);
}

namespace {

// Coroutines take what they need as parameters: a lambda's captures would not outlive the lambda.
QCoro::Task<> afterPairing(QPointer<BridgeApp> app)
{
    // The pointer is null once the app is destroyed, and the task then ends without doing
    // anything.
    if (app)
        co_await app->_onPaired();
}

QCoro::Task<> enablePersistence(Daemon *daemon)
{
    co_await daemon->enablePersistence();
}

} // namespace

PairingScreen *BridgeApp::_pairingScreen(std::optional<QString> code)
{
    QPointer<BridgeApp> self(this);
    return new PairingScreen(
        std::move(code), [self] { return afterPairing(self); }, services_.pairing, this);
}

ConsoleHost *BridgeApp::_consoleHost()
{
    // The callback replaces the whole stack, including this host. That disposes the host but does
    // not delete it, so the call can still return into it.
    return new ConsoleHost(
        *services_.runtime, *services_.updates, *services_.daemon, services_.actions,
        [this] { pushNamedAndRemoveAll(QStringLiteral("/pair")); }, this);
}

ScreenPage *BridgeApp::_route(const QString &route)
{
    if (route == QStringLiteral("/console"))
        return _consoleHost();
    if (route == QStringLiteral("/pair"))
        return _pairingScreen(std::nullopt);
    return nullptr;
}

void BridgeApp::pushNamedAndRemoveAll(const QString &route)
{
    // An unknown route yields null and leaves the stack as it was.
    if (ScreenPage *page = _route(route))
        _replaceAll(page);
}

void BridgeApp::_onPairingCode(const QString &code)
{
    // Before the first frame there is no stack to put a page on: the code is dropped.
    if (!navigatorAvailable_)
        return;
    // A link is outside input: its code obeys the code field's own rule, and one with nothing left is no
    // code at all.
    const QString filtered = PairingScreen::filterCode(code);
    if (filtered.isEmpty())
        return;
    // With no console on the stack the code opens a pairing page on top, so a stack of one page
    // becomes two and the user can go back.
    if (!_showsConsole()) {
        _push(_pairingScreen(filtered));
        return;
    }
    // Paired: a link (from a page anyone may have sent) does not put pairing in front of the console
    // unasked.
    const std::optional<BridgeSession> &session = services_.runtime->currentSession();
    // The name falls back from the profile to the server address and then to a general phrase, so
    // the question has no gap in it.
    QString pairedWith = session ? session->profileName : QString();
    if (pairedWith.isEmpty())
        pairedWith = services_.runtime->currentServerUrl();
    if (pairedWith.isEmpty())
        pairedWith = QStringLiteral("a business");
    // There is one pending question at a time: a newer link replaces both the code and the text of
    // an unanswered one.
    linkCode_ = filtered;
    linkQuestion_ = QStringLiteral("This computer is already paired with %1. Pair it with a new code?").arg(pairedWith);
    Q_EMIT linkQuestionChanged();
}

void BridgeApp::answerLinkQuestion(bool pairAgain)
{
    // An empty question means none is open, so a second answer has no effect.
    if (linkQuestion_.isEmpty())
        return;
    // The state is cleared before the signal, so a slot that reads it or answers again finds no
    // open question. On a refusal the code is simply discarded.
    const QString code = std::exchange(linkCode_, QString());
    linkQuestion_.clear();
    Q_EMIT linkQuestionChanged();
    if (pairAgain && navigatorAvailable_)
        _push(_pairingScreen(code));
}

bool BridgeApp::_showsConsole() const
{
    // Searches the whole stack and not `paired`, which _onPaired() leaves unchanged when it brings
    // in the console.
    return std::any_of(pages_.begin(), pages_.end(),
                       [](const ScreenPage *page) { return page->kind() == QStringLiteral("console"); });
}

QCoro::Task<> BridgeApp::_onPaired()
{
    // The app may be destroyed while start() is awaited, so what is needed afterwards is copied
    // first and `self` is checked before use.
    QPointer<BridgeApp> self(this);
    Daemon *daemon = services_.daemon;
    // A failing start reaches the pairing screen, and nothing moves.
    co_await services_.runtime->start();
    // Not awaited, so the console does not wait for persistence.
    startUnawaited(enablePersistence(daemon), QStringLiteral("[bridge] enable persistence"));
    if (self && self->navigatorAvailable_)
        self->_replaceAll(self->_consoleHost());
}

bool BridgeApp::back()
{
    // The last page stays, and false tells the caller that nothing was popped.
    if (pages_.size() < 2)
        return false;
    ScreenPage *page = pages_.back();
    pages_.pop_back();
    _remove(page);
    Q_EMIT pagesChanged();
    Q_EMIT pagePopped();
    return true;
}

void BridgeApp::_push(ScreenPage *page)
{
    // Must precede push_back(): the first page sees an empty stack and gets no way back, while
    // later ones do.
    page->setCanGoBack(!pages_.empty());
    pages_.push_back(page);
    Q_EMIT pagesChanged();
    Q_EMIT pagePushed(page);
}

void BridgeApp::_replaceAll(ScreenPage *page)
{
    // The swap empties `pages_` before the old pages are disposed, so anything that looks at the
    // stack meanwhile finds none of them on it.
    std::vector<ScreenPage *> old;
    old.swap(pages_);
    for (ScreenPage *previous : old)
        _remove(previous);
    page->setCanGoBack(false);
    pages_.push_back(page);
    Q_EMIT pagesChanged();
    Q_EMIT pagesReplaced(page);
}

void BridgeApp::_remove(ScreenPage *page)
{
    page->dispose();
}

void BridgeApp::release(QObject *page)
{
    auto *screenPage = qobject_cast<ScreenPage *>(page);
    // Null, objects of another type and pages with another parent are ignored, and a page still on
    // the stack is kept. deleteLater() waits for the event loop, so code still running in the page
    // can finish.
    if (!screenPage || screenPage->parent() != this)
        return;
    if (std::find(pages_.begin(), pages_.end(), screenPage) == pages_.end())
        screenPage->deleteLater();
}
