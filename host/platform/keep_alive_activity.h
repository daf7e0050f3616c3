#pragma once

// Keeps the process from being napped or ended by the system while it waits for print jobs (macOS: a
// process activity begun once and held for the life of the process; it does not keep the computer awake).
// Nothing on Linux, where an idle desktop program is neither napped nor ended. True once the activity is
// held (always on Linux).
bool beginKeepAliveActivity();
