#pragma once

#include <QCoroTask>

class BridgeRuntime;
class Daemon;

// The user's commands that bring the bridge to rest before the host does its part: jobs already pulled
// are printed and acknowledged first. Without arguments they act on the process-wide runtime and daemon.
QCoro::Task<> stopBridge();
QCoro::Task<> quitBridge();
QCoro::Task<> unpairBridge();

QCoro::Task<> stopBridge(BridgeRuntime &runtime);
// Safe to run again while or after it ran: the host answers a quit with "menu.quit", which lands here again.
QCoro::Task<> quitBridge(BridgeRuntime &runtime, Daemon &daemon);
