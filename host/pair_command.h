#pragma once

#include <QCoroTask>
#include <QString>

// `quillbeam_bridge pair --server URL [--name NAME] CODE`: redeems the code and remembers the server.
QCoro::Task<int> pairCommand(QString serverUrl, QString deviceName, QString code);
