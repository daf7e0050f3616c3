#pragma once

#include "devserver_state.h"
#include "http_exchange.h"

// The back office's side under "/admin/", without a device token: printers, pairing codes, jobs, the poll
// policy, fault injection, and the push service under "/admin/realtime/".
HttpAnswer handleAdminCall(DevServerState &state, const HttpCall &call);
