/*
 * Sets the style of the controls, runs the start-up and builds the QML view on the resulting
 * BridgeApp. uiMain must have finished before uiBuildView is called, because the view needs the
 * app that uiStart makes. createBridgeAppView reports a failure as null with a message, which
 * uiBuildView turns into an exception.
 */
#include "ui_main.h"

#include "bridge/core/debug_output.h"
#include "ui/app/bridge_app.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>

#include <stdexcept>

void useBridgeStyle()
{
    // Material unless the user chose a style. QQuickStyle::name() is never empty (it falls back to the
    // platform's own style), so only the environment says whether a style was chosen.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    // Qt returns the application name when no display name was set, so equal names count as unset.
    if (QGuiApplication::applicationDisplayName().isEmpty() ||
        QGuiApplication::applicationDisplayName() == QGuiApplication::applicationName())
        QGuiApplication::setApplicationDisplayName(QStringLiteral("QuillBeam Bridge"));
}

QQuickItem *createBridgeAppView(QQmlEngine &engine, BridgeApp *app, QString *error)
{
    // The module's files live in the library's resources under the standard prefix.
    const QString importPath = QStringLiteral("qrc:/qt/qml");
    // Several views may be built in one engine; the path is added only once.
    if (!engine.importPathList().contains(importPath))
        engine.addImportPath(importPath);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/QuillBeam/Ui/app/BridgeAppView.qml")));
    if (!component.isReady()) {
        debugPrint(QStringLiteral("[bridge] the interface could not be loaded: ") + component.errorString());
        if (error)
            *error = QStringLiteral("the interface could not be loaded: ") + component.errorString().trimmed();
        return nullptr;
    }
    // Passed as an initial property so that the first bindings already find the app.
    QObject *object = component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(app)}});
    auto *item = qobject_cast<QQuickItem *>(object);
    // Also true when an object was made but is not a QQuickItem; it is deleted below, and deleting
    // null does nothing.
    if (!item) {
        debugPrint(QStringLiteral("[bridge] the interface could not be built: ") + component.errorString());
        if (error)
            *error = QStringLiteral("the interface could not be built: ") + component.errorString().trimmed();
        delete object;
        return nullptr;
    }
    return item;
}

QCoro::Task<> uiMain()
{
    useBridgeStyle();
    co_await uiStart();
}

QQuickItem *uiBuildView(QQmlEngine &engine)
{
    if (!uiApp())
        throw std::runtime_error("the interface was asked for before the start-up finished");
    QString error;
    QQuickItem *root = createBridgeAppView(engine, uiApp(), &error);
    if (!root)
        throw std::runtime_error(error.toStdString());
    return root;
}
