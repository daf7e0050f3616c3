#pragma once

#include <QString>

#include <optional>

// The system-wide unit runs the bridge as its own user, with its settings and state in one folder. A command
// given --system works on that bridge's settings as that user: started by root, it drops to the user before
// it touches any file, so whatever it writes the service can read, and nothing it writes belongs to root.
namespace SystemServiceUser {

inline constexpr char userName[] = "quillbeam";
inline constexpr char stateFolder[] = "/var/lib/quillbeam-bridge";

// Whether this process runs as the system service's user.
bool isCurrentUser();

// Becomes the service's user (from root, or as that user already) with the unit's HOME and XDG_CONFIG_HOME,
// the umask 0077 and no session bus. Root makes the state folder first when the package has not. Gives why
// it could not, and changes nothing then.
std::optional<QString> become();

} // namespace SystemServiceUser
