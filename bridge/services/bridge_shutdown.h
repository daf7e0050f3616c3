#pragma once

#include <QCoroTask>

// The user's commands that bring the bridge to rest before the host does its part: jobs already pulled
// are printed and acknowledged first.
QCoro::Task<> stopBridge();
QCoro::Task<> quitBridge();
QCoro::Task<> unpairBridge();
