#pragma once

// The desktop application's exit status when it finds no display to open (the session it belonged to has
// ended). The Keep Running unit lists it in RestartPreventExitStatus=, so the user manager does not restart
// the application every 30 s against a display that is gone. EX_UNAVAILABLE from sysexits.h.
constexpr int exitStatusNoDisplay = 69;
