#pragma once

#include <QCoroTask>

// `quillbeam_bridge status [--json]`: asks the running bridge of this user (the desktop application or a
// headless bridge) for its status and prints it, as text or as the report's JSON.
// Exit codes: 0 idle, printing or starting; 1 the question failed; 3 offline; 4 not paired; 5 no bridge
// of this user runs. (2 is the usage error, as for every command.)
QCoro::Task<int> statusCommand(bool json);
