#pragma once

#include <QString>

// Which settings folder is this user's own. A user has one state folder ($XDG_STATE_HOME/quillbeam, or
// ~/.local/state/quillbeam) and one keyring, but may run a bridge on other settings (XDG_CONFIG_HOME pointed
// elsewhere for a trial). The state folder belongs to one settings folder, which its file "settings-folder"
// names: the first bridge to use it claims it, so an install from before the record keeps its outbox and its
// keyring item where they were. A bridge on other settings keeps an outbox of its own below the state folder
// and its credential under a keyring name of its own, so pairing it can never replace the user's credential
// or cost the user's pairing an outcome it still owes.
namespace SettingsClaim {

inline constexpr char recordName[] = "settings-folder";
inline constexpr char othersName[] = "for-settings";

// $XDG_STATE_HOME/quillbeam, or ~/.local/state/quillbeam.
QString stateFolder();
// Empty for the settings folder `stateFolder` belongs to, claiming it when nobody has (or when nothing can
// be written there); for other settings, the key that names their own outbox folder and keyring item. A
// process that does not own the state folder (root with a user's HOME) claims nothing and writes nothing.
QString otherSettingsKey(const QString &settingsFolder, const QString &stateFolder = SettingsClaim::stateFolder());
// The outbox folder of the bridge whose settings live in `settingsFolder`: `stateFolder` for the settings it
// belongs to, else their own folder below it. Where nothing can be written, `stateFolder` itself: the
// outbox then says why it cannot save.
QString outboxFolder(const QString &settingsFolder, const QString &stateFolder = SettingsClaim::stateFolder());

} // namespace SettingsClaim
