#include "app_delegate.h"

#include "bridge_call_handler.h"
#include "desktop_view.h"
#include "entry_failure_log.h"
#include "generated_plugins.h"
#include "logic_entry.h"
#include "message_window.h"
#include "session_quit.h"
#include "status_icon.h"
#include "tray_item.h"

#include "platform/dock_icon.h"
#include "platform/keep_alive_activity.h"
#include "platform/keep_running.h"
#include "platform/memory_trim.h"
#include "platform/single_instance.h"
#include "platform/system_log.h"
#include "platform/unix_signals.h"
#include "platform/wake_monitor.h"
#include "platform/window_hand_off.h"

#include "bridge/core/start_unawaited.h"
#include "embedding/logic_host.h"
#include "plugins/deep_links/deep_link_service.h"
#include "plugins/preferences/qsettings_preferences.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QWindow>

namespace {

constexpr char channelName[] = "quillbeam.bridge";
constexpr char dockPreferenceKey[] = "show_in_dock";

// Sends a call whose reply the host never reads.
QCoro::Task<> sendIgnoringReply(MethodChannel channel, QString method)
{
    try {
        co_await channel.invokeMethod(std::move(method));
    } catch (const MethodChannelError &) {
        // The logic side answers every call with null; a failure changes nothing here.
    }
}

// A copy that gave up says why where the user sees it: in a dialog when there is a display. The line is in
// the log already.
void tellUserWhyThisCopyStops(const QString &message)
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal"))
        return;
    showMessageAndWait(message);
}

} // namespace

AppDelegate::AppDelegate(LaunchOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), scheduler_(Scheduler::system()),
      quitHandshake_(*scheduler_,
                     {[this] { return bridgeChannel.has_value(); }, [this] { _send(QStringLiteral("menu.quit")); },
                      [] {
                          hostTrace(QStringLiteral("terminating"));
                          // Queued: a request during launch ends the process once the loop runs.
                          QMetaObject::invokeMethod(
                              qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
                      }})
{}

AppDelegate::~AppDelegate()
{
    // A window going away says it is hidden; nothing here may hear that any more.
    if (view_)
        QObject::disconnect(&view_->window(), nullptr, this, nullptr);
    if (statusItem)
        statusItem->hide();
}

bool AppDelegate::applicationDidFinishLaunching()
{
    // The single-instance rule comes before the logic library starts, so a copy that gives way never runs
    // a second bridge, not even during an agent's take-over wait.
    singleInstance_ = std::make_unique<SingleInstance>();
    if (singleInstance_->resolveDuplicateInstance(options_.runningAsAgent, options_.links)) {
        if (!singleInstance_->giveUpMessage().isEmpty())
            tellUserWhyThisCopyStops(singleInstance_->giveUpMessage());
        return false;
    }
    singleInstance_->setStatusReport(&logicStatusReport);
    connect(singleInstance_.get(), &SingleInstance::activateRequested, this, [this] {
        hostTrace(QStringLiteral("another copy: activate"));
        presentMainWindow();
    });
    connect(singleInstance_.get(), &SingleInstance::terminateRequested, this, [this] {
        hostTrace(QStringLiteral("another copy: terminate"));
        requestTerminate();
    });
    connect(singleInstance_.get(), &SingleInstance::openUrlRequested, this, [this](const QString &link) {
        hostTrace(QStringLiteral("another copy: open-url ") + link);
        // The window first: a copy whose view was never built (or was released) hears links only once its
        // view is there again.
        presentMainWindow();
        DeepLinkService::instance().deliver(link);
    });
    sessionQuit_ = std::make_unique<SessionQuit>([this] {
        hostTrace(QStringLiteral("session: quit"));
        requestTerminate();
    });
    unixSignals_ = std::make_unique<UnixSignals>();
    connect(unixSignals_.get(), &UnixSignals::terminateRequested, this, [this] {
        hostTrace(QStringLiteral("signal: terminate"));
        requestTerminate();
    });

    _startLogic();
    keepRunning_ = KeepRunning::forPlatform(KeepRunningContext::current(options_.runningAsAgent));
    // The agent copy that Keep Running starts now takes over from this one: it shows its window when the
    // user is looking at this one's.
    keepRunning_->onAgentStart = [this](bool starting) {
        const WindowHandOff handOff;
        if (!starting)
            handOff.withdraw();
        else if (mainWindow && mainWindow->isVisible())
            handOff.leave();
    };
    _applyDockPreference();
    beginKeepAliveActivity();

    // The host end of the channel, on the messenger of the logic host that runs the logic library.
    bridgeChannel.emplace(logicHost_->messenger(), QString::fromLatin1(channelName));
    QPointer<AppDelegate> self(this);
    bridgeChannel->setMethodCallHandler([self](const MethodCall &call, MethodResult result) {
        if (self)
            self->handleBridgeCall(call, std::move(result));
    });

    _observeSystemWake();
    _setupStatusItem();
    startUnawaited(keepRunning_->refreshAgentIfStale(), QStringLiteral("host Keep Running refresh"));

    hostTrace(QStringLiteral("launched") + (options_.runningAsAgent ? QStringLiteral(" as the agent") : QString()));
    // An agent started at login or after a crash stays in the tray until asked for its window; one that
    // took over from a copy whose window the user was looking at shows its own.
    if (!options_.runningAsAgent || WindowHandOff().take())
        presentMainWindow();
    return true;
}

void AppDelegate::_startLogic()
{
    if (!options_.links.isEmpty())
        DeepLinkService::instance().setInitialLink(options_.links.last());
    logicHost_ = std::make_unique<LogicHost>(&logicStart);
    RegisterGeneratedPlugins(*logicHost_, [this]() -> QWindow * { return mainWindow.data(); });
    // With a window, its failure page logs what failed; without one, the log is the only place.
    connect(logicHost_.get(), &LogicHost::entryFailed, this, [this](const QString &error) {
        if (!view_)
            logEntryFailure(error);
    });
    dockIcon_ = DockIcon::forPlatform([this]() -> QWindow * { return mainWindow.data(); });
    releaseTimer_.setSingleShot(true);
    releaseTimer_.setInterval(viewReleaseDelay);
    connect(&releaseTimer_, &QTimer::timeout, this, &AppDelegate::_releaseMainWindow);
}

void AppDelegate::_buildMainWindow()
{
    QString error;
    view_ = loadDesktopView({logicHost_.get(), windowShortcutActions_, &logicStartedPaired}, error);
    if (!view_) {
        logEntryFailure(error);
        return;
    }
    mainWindow = &view_->window();
    view_->setOnShown([this] { dockIcon_->windowShown(); });
    // A window closed for a while gives its view and engine back; the logic library's view models keep
    // what the user had, and the next "Show" builds the view again from them.
    connect(mainWindow.data(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible)
            releaseTimer_.stop();
        else
            releaseTimer_.start();
    });
    hostTrace(QStringLiteral("window built"));
}

void AppDelegate::_releaseMainWindow()
{
    if (!view_ || view_->window().isVisible())
        return;
    QObject::disconnect(&view_->window(), nullptr, this, nullptr);
    view_.reset();
    // Once the objects whose deletion was deferred are gone too.
    QTimer::singleShot(0, this, [this] {
        // The heap the view and its engine used goes back to the system. Qt Quick, Qt Qml and the QML
        // plug-ins stay loaded (Qt never unloads them); their pages are the libraries' shared file pages,
        // which the kernel reclaims from the page cache when memory is short.
        returnFreeMemoryToSystem();
        hostTrace(QStringLiteral("window released"));
    });
}

void AppDelegate::_applyDockPreference()
{
    bool wanted = true;
    try {
        wanted =
            QSettingsPreferences::platformDefault()->getBool(QString::fromLatin1(dockPreferenceKey)).value_or(true);
    } catch (const std::exception &) {
        // An unreadable preference counts as a shown icon.
    }
    if (wanted != dockIcon_->isVisible())
        dockIcon_->setVisible(wanted, /*activate=*/false);
}

void AppDelegate::_observeSystemWake()
{
    wakeMonitor_ = std::make_unique<WakeMonitor>(QDBusConnection::systemBus());
    connect(wakeMonitor_.get(), &WakeMonitor::woke, this, [this] { _send(QStringLiteral("system.wake")); });
}

void AppDelegate::_setupStatusItem()
{
    statusItem = new TrayItem(this);
    if (!statusItem->isAvailable())
        hostTrace(QStringLiteral("no session bus: the tray item can only go to an X11 tray"));
    _setStatusText(QString::fromUtf8(initialStatusText));

    const auto action = [this](const QString &text, void (AppDelegate::*slot)()) {
        auto *created = new QAction(text, this);
        connect(created, &QAction::triggered, this, slot);
        return created;
    };
    QAction *show = action(QStringLiteral("Show QuillBeam Bridge"), &AppDelegate::showWindow);
    QAction *start = action(QStringLiteral("Start"), &AppDelegate::startBridge);
    start->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    QAction *stop = action(QStringLiteral("Stop"), &AppDelegate::stopBridge);
    stop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    keepRunningItem =
        action(QStringLiteral("Keep Running (start at login, restart on crash)"), &AppDelegate::toggleKeepRunning);
    keepRunningItem->setCheckable(true);
    keepRunningItem->setChecked(keepRunning_->isKeepRunningEnabled());
    showInDockItem = action(QStringLiteral("Show in Dock"), &AppDelegate::toggleShowInDock);
    showInDockItem->setCheckable(true);
    showInDockItem->setChecked(dockIcon_->isVisible());
    QAction *quitItem = action(QStringLiteral("Quit"), &AppDelegate::quit);
    quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // The shortcuts work in the window, through the window's own shortcuts (window_shortcuts.cpp); the
    // actions keep their default context, which matches no window, so a key press never finds two.
    windowShortcutActions_ = {start, stop, quitItem};
    statusItem->setMenu({show, nullptr, start, stop, nullptr, keepRunningItem, showInDockItem, nullptr, quitItem});

    // A click on the tray icon is the Linux counterpart of clicking the Dock icon.
    connect(statusItem, &TrayItem::activated, this, &AppDelegate::presentMainWindow);
    statusItem->show();
}

void AppDelegate::_setStatusText(const QString &text)
{
    if (!statusItem)
        return;
    // Most Linux trays show no title: the text is the tooltip there and the icon shows the status; the macOS
    // menu bar shows the text as the item's title.
    statusItem->setStatusText(text);
    statusItem->setIcon(trayIcon(trayStatusFromText(text)));
}

void AppDelegate::_send(const QString &method)
{
    if (!bridgeChannel)
        return;
    hostTrace(QStringLiteral("sent ") + method);
    startUnawaited(sendIgnoringReply(*bridgeChannel, method), QStringLiteral("host ") + method);
}

void AppDelegate::presentMainWindow()
{
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    const bool building = !view_ && logicHost_;
    if (building)
        _buildMainWindow();
    if (view_ && !mainWindow->isVisible()) {
        // How long "Show" takes to put the window on screen: its first frame after being asked.
        view_->onNextFrame([sinceAsked, building] {
            hostTrace(QStringLiteral("window shown after %1 ms%2")
                          .arg(sinceAsked.elapsed())
                          .arg(building ? QStringLiteral(" (view built)") : QString()));
        });
    }
    if (mainWindow) {
        mainWindow->show();
        mainWindow->raise();
        mainWindow->requestActivate();
    }
    if (dockIcon_)
        dockIcon_->activate();
}

bool AppDelegate::setDockIconVisible(bool visible)
{
    dockIcon_->setVisible(visible, /*activate=*/visible);
    const bool shown = dockIcon_->isVisible();
    if (showInDockItem)
        showInDockItem->setChecked(shown);
    return shown;
}

void AppDelegate::toggleShowInDock()
{
    const bool visible = !dockIcon_->isVisible();
    try {
        QSettingsPreferences::platformDefault()->setBool(QString::fromLatin1(dockPreferenceKey), visible);
    } catch (const std::exception &error) {
        systemLog(QStringLiteral("Show in Dock: the setting could not be saved: ") + QString::fromUtf8(error.what()));
    }
    setDockIconVisible(visible);
}

void AppDelegate::toggleKeepRunning()
{
    startUnawaited(_toggleKeepRunning(), QStringLiteral("host Keep Running"));
}

QCoro::Task<> AppDelegate::_toggleKeepRunning()
{
    QPointer<AppDelegate> self(this);
    if (keepRunning_->isKeepRunningEnabled())
        co_await keepRunning_->removeAgent();
    else
        co_await keepRunning_->installAgent();
    if (self && self->keepRunningItem)
        self->keepRunningItem->setChecked(self->keepRunning_->isKeepRunningEnabled());
}

void AppDelegate::handleBridgeCall(const MethodCall &call, MethodResult result)
{
    if (!bridgeCallHandler_) {
        bridgeCallHandler_ =
            std::make_unique<BridgeCallHandler>(*keepRunning_, quitHandshake_,
                                                BridgeCallHandler::Host{
                                                    [this](const QString &text) { _setStatusText(text); },
                                                    [this](bool checked) {
                                                        if (keepRunningItem)
                                                            keepRunningItem->setChecked(checked);
                                                    },
                                                    [this] { return dockIcon_->isVisible(); },
                                                    [this](bool visible) { return setDockIconVisible(visible); },
                                                });
    }
    bridgeCallHandler_->handleBridgeCall(call, std::move(result));
}
