/*
 * Turns the latest ConsoleInputs into the texts and rows the view shows, and passes the user's
 * commands to the callbacks held in the same inputs. rebuild replaces the inputs as a whole, and
 * the header, health, capability and guarantee rows are worked out from them on each read. The
 * refresh count and the open quit question are kept apart from the inputs, so they survive a
 * rebuild. A command whose callback is not set does nothing.
 */
#include "console_screen.h"

#include "bridge/core/start_unawaited.h"

#include <QPointer>
#include <QVariantMap>

// Fixes which capabilities are listed and in what order; the keys must match the strings in the
// session's capabilities.
const QList<CapabilityDescription> &ConsoleScreen::capabilityDescriptions()
{
    static const QList<CapabilityDescription> descriptions{
        {QStringLiteral("print_relay"), QStringLiteral("Printing"),
         QStringLiteral("Sends tickets to printers on this network.")},
        {QStringLiteral("background"), QStringLiteral("Runs in background"),
         QStringLiteral("Keeps working while the app is closed.")},
    };
    return descriptions;
}

QString ConsoleScreen::levelName(HealthLevel level)
{
    switch (level) {
    case HealthLevel::good:
        return QStringLiteral("good");
    case HealthLevel::warning:
        return QStringLiteral("warning");
    case HealthLevel::down:
        return QStringLiteral("down");
    // Leaves the switch for the shared return, which also catches a value outside the enum. Having
    // no default lets a compiler warn about a level that was added but not handled.
    case HealthLevel::neutral:
        break;
    }
    return QStringLiteral("neutral");
}

ConsoleScreen::ConsoleScreen(QObject *parent) : QObject(parent)
{}

void ConsoleScreen::rebuild(ConsoleInputs inputs)
{
    // Stored before the signal, so handlers read the new values.
    inputs_ = std::move(inputs);
    Q_EMIT changed();
}

QString ConsoleScreen::headerTitle() const
{
    return inputs_.session ? inputs_.session->deviceName : QStringLiteral("Not connected");
}

QString ConsoleScreen::headerSubtitle() const
{
    if (!inputs_.session)
        return QStringLiteral("This device is paired but has not reached the server yet. Check the network, or "
                              "unpair to start over.");
    return inputs_.session->profileName + QStringLiteral(" · ") + inputs_.session->userName;
}

QVariantList ConsoleScreen::health() const
{
    QVariantList rows;
    for (const ServiceHealth &row : inputs_.health) {
        rows.append(QVariantMap{{QStringLiteral("title"), row.title},
                                {QStringLiteral("level"), levelName(row.level)},
                                {QStringLiteral("detail"), row.detail}});
    }
    return rows;
}

QVariantList ConsoleScreen::capabilities() const
{
    // Without a session every row is still listed, as not available. A session holding only
    // "print_relay" gives true for printing and false for background; a key with no description
    // here gets no row.
    const QStringList held = inputs_.session ? inputs_.session->capabilities : QStringList();
    QVariantList rows;
    for (const CapabilityDescription &capability : capabilityDescriptions()) {
        rows.append(QVariantMap{{QStringLiteral("key"), capability.key},
                                {QStringLiteral("title"), capability.title},
                                {QStringLiteral("description"), capability.description},
                                {QStringLiteral("available"), held.contains(capability.key)}});
    }
    return rows;
}

QVariantList ConsoleScreen::guarantees() const
{
    const DaemonGuarantees &g = inputs_.guarantees;
    const auto row = [](const QString &text, bool holds) {
        return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("holds"), holds}};
    };
    return {row(QStringLiteral("Starts with the app"), g.startsWithApp),
            row(QStringLiteral("Keeps printing when the window is closed"), g.survivesWindowClose),
            row(QStringLiteral("Starts by itself at login"), g.startsAtLogin),
            row(QStringLiteral("Comes back after a crash"), g.restartsAfterCrash)};
}

void ConsoleScreen::refresh()
{
    if (inputs_.onRefresh)
        startUnawaited(_refresh(), QStringLiteral("[bridge] refresh"));
}

QCoro::Task<> ConsoleScreen::_refresh()
{
    QPointer<ConsoleScreen> self(this);
    // A count, not a flag, because refreshes can overlap: two at once go 1, 2, 1, 0, and the first
    // to end does not hide the other.
    ++refreshing_;
    Q_EMIT refreshingChanged();
    // A copy: a rebuild while the refresh runs replaces the inputs.
    const auto onRefresh = inputs_.onRefresh;
    // The error is held back until the count has come down; otherwise a failed refresh would show
    // as running for good.
    std::exception_ptr error;
    try {
        co_await onRefresh();
    } catch (...) {
        error = std::current_exception();
    }
    // The screen may have been deleted during the wait; the error is still passed on in that case.
    if (self) {
        --self->refreshing_;
        Q_EMIT self->refreshingChanged();
    }
    if (error)
        std::rethrow_exception(error);
}

void ConsoleScreen::unpair()
{
    if (inputs_.onUnpair)
        inputs_.onUnpair();
}

void ConsoleScreen::start()
{
    if (inputs_.onStart)
        inputs_.onStart();
}

void ConsoleScreen::stop()
{
    if (inputs_.onStop)
        inputs_.onStop();
}

void ConsoleScreen::requestQuit()
{
    // Only opens the question: nothing quits until answerQuit(true). The request signal goes out
    // each time, even if the question is already open.
    _setQuitQuestionOpen(true);
    Q_EMIT quitConfirmationRequested();
}

void ConsoleScreen::answerQuit(bool quit)
{
    // Closed before the callback runs, so the question is not left open while the bridge quits.
    _setQuitQuestionOpen(false);
    if (quit && inputs_.onQuit)
        inputs_.onQuit();
}

void ConsoleScreen::dismissQuit()
{
    _setQuitQuestionOpen(false);
}

void ConsoleScreen::_setQuitQuestionOpen(bool open)
{
    // Closing twice, such as an answer followed by a dismissal, signals only once.
    if (quitQuestionOpen_ == open)
        return;
    quitQuestionOpen_ = open;
    Q_EMIT quitQuestionOpenChanged();
}

void ConsoleScreen::setDockIconVisible(bool visible)
{
    // Nothing is stored here: the new state comes back through a rebuild with fresh inputs.
    if (inputs_.onDockIconVisibleChanged)
        inputs_.onDockIconVisibleChanged(visible);
}
