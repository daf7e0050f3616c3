#pragma once

#include <QCoroTask>

// `quillbeam_bridge run --headless`: the bridge as a background service with no window. SIGINT and SIGTERM
// finish the print queue (at most 12 s) and end with 0; SIGHUP re-reads the settings and restarts.
QCoro::Task<int> runHeadlessCommand();
