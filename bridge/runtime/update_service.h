#pragma once

#include "bridge/core/change_notifier.h"

#include <QCoroTask>

#include <functional>
#include <optional>

enum class UpdateState { unknown, upToDate, available, downloading, readyToInstall };

// Update state for the health report, and the rule that an update installs only while printing is idle.
class UpdateService : public ChangeNotifier {
    Q_OBJECT
public:
    static UpdateService &instance();

    UpdateState state = UpdateState::unknown;
    std::optional<QString> availableVersion;

    // Installs when an update is ready and `isIdle` holds; otherwise does nothing, without asking `isIdle`.
    QCoro::Task<> installWhenIdle(std::function<bool()> isIdle);
    QCoro::Task<> install();

    int installs = 0; // how many installs were started, for the gate's tests
};
