#pragma once

#include <QString>

// The folder the bridge keeps its settings in: $XDG_CONFIG_HOME/quillbeam (default ~/.config/quillbeam).
QString defaultSettingsFolder();

// Why this process must not run on `settingsFolder`: the folder (or, before it exists, the nearest folder
// above it) belongs to another user than the one this process runs as. That happens with `sudo -E`, which
// keeps the user's HOME: root would run a second bridge on the user's settings and leave root-owned files
// in the user's home. Empty when this process may use it.
QString settingsOwnerProblem(const QString &settingsFolder = defaultSettingsFolder());
