#pragma once

// Every preferences key is stored under this prefix, by the bridge and by the desktop host alike: the host
// reads the Dock setting as "quillbeam.show_in_dock", so both sides must use this one constant.
inline constexpr char kPreferencesKeyPrefix[] = "quillbeam.";
