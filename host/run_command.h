#pragma once

#include <QCoroTask>

// `quillbeam_bridge run --headless`: the bridge as a background service with no window. SIGINT and SIGTERM
// finish the print queue (at most 13 s: 9 for the queue, 3 for handing back, 1 for the live connection)
// and end with 0; SIGHUP re-reads the settings and restarts. Not paired, it ends with 1, or with
// `waitForPairing` stays up and idle, says how to pair in its status, and starts once a pairing is stored.
QCoro::Task<int> runHeadlessCommand(bool waitForPairing = false);
