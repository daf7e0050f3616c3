#include "scene_graph.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

void useSoftwareSceneGraphUnlessChosen()
{
    // A backend set in code outranks the environment, so the user's choice is checked here.
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QMLSCENE_DEVICE"))
        return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}
