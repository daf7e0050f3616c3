#pragma once

#include "chaos_options.h"
#include "chaos_report.h"

#include <QString>

// Runs the bridge's engine against the reference server, its push service and two printer emulators on
// loopback while all of them misbehave on a seeded schedule, lets the faults clear and the bridge settle,
// and checks the server's job history against what the printers received. Blocks, running the event loop
// of the calling thread (a QCoreApplication must exist), for about the fault period plus the settling.
// Fails with a std::runtime_error when the run cannot be set up (an address that cannot be bound).
ChaosReport runChaos(const ChaosOptions &options);
