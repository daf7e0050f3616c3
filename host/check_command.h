#pragma once

#include <QCoroTask>

// `quillbeam_bridge check`: loads the session and printers once, probes, prints the health rows. Exits 0
// when at least one printer can be served from here, 1 otherwise.
QCoro::Task<int> checkCommand();
