#pragma once

#include "devserver_state.h"
#include "http_exchange.h"

// The HTTP side of the push service: the private-channel authorisation endpoint of the bridge API
// ("broadcasting/auth") and the admin calls under "/admin/realtime/". Both answer 404 while no push
// service is plugged in.

// {"socket_id", "channel_name"} as JSON or as a form, from a paired device; signs only the device's own
// channel.
HttpAnswer handleChannelAuthorisation(DevServerState &state, const DeviceRecord &device, const HttpCall &call);

// `route` is the part after "/admin/realtime/": "connections" (GET), "faults" (POST, DELETE), "events" (POST).
HttpAnswer handleRealtimeAdmin(DevServerState &state, const QString &route, const HttpCall &call);
