#include "ui_start.h"

#include "bridge/main.h"
#include "ui/app/bridge_app.h"

#include <QGuiApplication>
#include <QPointer>

namespace {

QPointer<BridgeApp> &theApp()
{
    static QPointer<BridgeApp> app;
    return app;
}

} // namespace

QCoro::Task<> uiStart()
{
    // The engine hears each return of the application to the foreground as a resume.
    setApplicationActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp,
                     [](Qt::ApplicationState state) { setApplicationActive(state == Qt::ApplicationActive); });
    const bool paired = co_await bridgeMain();
    // The shell belongs to the application, not to a view: views come and go, the pages stay.
    delete theApp().data();
    theApp() = new BridgeApp(paired, BridgeAppServices::defaults(), qGuiApp);
}

BridgeApp *uiApp()
{
    return theApp();
}
