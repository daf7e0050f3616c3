#pragma once

#include "devserver_state.h"
#include "http_exchange.h"

// The bridge API under "/api/bridge/": pairing, session, printers, pull with claims, acknowledgements,
// push channel authorisation and revocation. Every call but redeem needs a valid "X-Bridge-Token".
HttpAnswer handleBridgeCall(DevServerState &state, const HttpCall &call);
