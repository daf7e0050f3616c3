#pragma once

#include <QCoroTask>

// `quillbeam_bridge unpair`: forgets the credential, tells the server, and says what was done.
QCoro::Task<int> unpairCommand();
