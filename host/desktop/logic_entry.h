#pragma once

#include <QByteArray>
#include <QCoroTask>

// The logic library's start-up, run by the logic host without any view: the interface's view models and
// the engine (uiStart), or, in a build without the interface library, the engine's start-up alone.
QCoro::Task<> logicStart();
// Whether the bridge was paired when the start-up finished.
bool logicStartedPaired();
// The running bridge's answer to `quillbeam_bridge status` (bridge/runtime/status_report.h), as compact JSON.
QByteArray logicStatusReport();
