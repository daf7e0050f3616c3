#pragma once

#include "devserver_state.h"
#include "http_exchange.h"

// The back office's side under "/admin/", without a device token: printers, pairing codes, jobs, the poll
// policy and fault injection.
HttpAnswer handleAdminCall(DevServerState &state, const HttpCall &call);
