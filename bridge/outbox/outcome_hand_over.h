#pragma once

#include "bridge/core/scheduler.h"
#include "bridge/outbox/outcome_outbox.h"

#include <QCoroTask>

#include <memory>

// Before a new pairing replaces the stored one: what the outbox still owes the stored pairing goes to its
// server with its own credential, within `limit`, so pairing again never costs the server an outcome. Only
// when no bridge holds the outbox (a running bridge sends them itself when it is paired again). Gives how
// many outcomes were sent; what is left is dropped, job by job in the log, once the new pairing adopts the
// outbox.
QCoro::Task<int> sendOwedWithStoredPairing(std::shared_ptr<OutcomeOutbox> outbox, Duration limit,
                                           std::shared_ptr<Scheduler> scheduler = Scheduler::system());
