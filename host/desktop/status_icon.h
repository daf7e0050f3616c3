#pragma once

#include <QIcon>
#include <QString>

// What the tray icon shows at a glance, read from the status text ("🖨 Bridge: Idle").
enum class TrayStatus { notPaired, starting, idle, printing, offline };

// The status named by a "setStatus" text; texts it does not know count as starting.
TrayStatus trayStatusFromText(const QString &statusText);

// A printer with a coloured badge: green tick (idle), blue sheet coming out (printing), red cross
// (offline), orange question mark (not paired), grey dots (starting). Painted, so it needs no files.
QIcon trayIcon(TrayStatus status);
