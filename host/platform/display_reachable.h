#pragma once

// Whether the graphical session this process was started for can be reached: its Wayland socket is there
// or its X display accepts a connection (or Qt was told to draw without one, as tests do). Checked before
// Qt Gui starts, which would abort without a display.
bool displayReachable();
