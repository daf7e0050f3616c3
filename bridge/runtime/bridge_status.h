#pragma once

#include <QString>

// Where the bridge stands, as the console title and the host's status item show it.
enum class BridgeStatus { notPaired, starting, idle, printing, offline };

// "Not paired", "Starting", "Idle", "Printing", "Offline".
QString statusLabel(BridgeStatus status);
// "BridgeStatus.idle".
QString toString(BridgeStatus status);
